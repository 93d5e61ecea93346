// Draws the error page's picture ("_404.png") and the favicon ("favicon.ico") into the given
// directory. The output is committed next to the other resources; after changing a drawing,
// build the `kestrune_draw_images` target (it reruns this into library/embedded/) and commit
// the new files.
//   draw_images OUTPUT_DIR
//
// Shapes are described in drawing units of a fixed frame and rasterised with 8 x 8
// supersampling, so the edges come out smooth.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Colour {
    double r, g, b;
};

// The error page's own colours.
const Colour Red{0xc2, 0x1e, 0x29};
const Colour DeepRed{0x8a, 0x12, 0x1b};
const Colour White{0xff, 0xff, 0xff};

struct Point {
    double x, y;
};

// Inside test for one sample point of a shape, in drawing units.
using Shape = std::function<bool(double x, double y)>;

Shape circle(double cx, double cy, double r) {
    return [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; };
}

// Even-odd rule, so a polygon may be given in either winding.
Shape polygon(std::vector<Point> points) {
    return [points = std::move(points)](double x, double y) {
        bool inside = false;
        for (size_t i = 0, j = points.size() - 1; i < points.size(); j = i++) {
            const Point& p = points[i];
            const Point& q = points[j];
            if ((p.y > y) != (q.y > y) && x < (q.x - p.x) * (y - p.y) / (q.y - p.y) + p.x)
                inside = !inside;
        }
        return inside;
    };
}

// Catmull-Rom curve through `points`, flattened into 16 segments between each pair.
std::vector<Point> catmullRom(const std::vector<Point>& points, bool closed) {
    constexpr int Steps = 16;
    const size_t n = points.size();
    auto at = [&](long i) {
        if (closed)
            return points[static_cast<size_t>((i % static_cast<long>(n) + n) % n)];
        return points[static_cast<size_t>(std::clamp(i, 0L, static_cast<long>(n) - 1))];
    };
    std::vector<Point> out;
    const long segments = closed ? static_cast<long>(n) : static_cast<long>(n) - 1;
    for (long i = 0; i < segments; ++i) {
        const Point p0 = at(i - 1), p1 = at(i), p2 = at(i + 1), p3 = at(i + 2);
        for (int s = 0; s < Steps; ++s) {
            const double t = static_cast<double>(s) / Steps, t2 = t * t, t3 = t2 * t;
            auto blend = [&](double a, double b, double c, double d) {
                return 0.5 * (2 * b + (-a + c) * t + (2 * a - 5 * b + 4 * c - d) * t2 +
                              (-a + 3 * b - 3 * c + d) * t3);
            };
            out.push_back({blend(p0.x, p1.x, p2.x, p3.x), blend(p0.y, p1.y, p2.y, p3.y)});
        }
    }
    if (!closed)
        out.push_back(points.back());
    return out;
}

// A polyline of the given width with round joins and ends.
Shape stroke(std::vector<Point> points, double width) {
    const double r2 = width * width / 4;
    return [points = std::move(points), r2](double x, double y) {
        for (size_t i = 0; i + 1 < points.size(); ++i) {
            const Point& p = points[i];
            const Point& q = points[i + 1];
            const double dx = q.x - p.x, dy = q.y - p.y;
            const double t =
                std::clamp(((x - p.x) * dx + (y - p.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
            const double ex = x - (p.x + t * dx), ey = y - (p.y + t * dy);
            if (ex * ex + ey * ey <= r2)
                return true;
        }
        return false;
    };
}

// A closed curve through `points` (Catmull-Rom), flattened into a polygon: lets an outline be
// given by a few points and still come out round.
Shape smoothPolygon(const std::vector<Point>& points) {
    return polygon(catmullRom(points, true));
}

Shape roundedRect(double x0, double y0, double x1, double y1, double radius) {
    return [=](double x, double y) {
        const double cx = std::clamp(x, x0 + radius, x1 - radius);
        const double cy = std::clamp(y, y0 + radius, y1 - radius);
        const double dx = x - cx, dy = y - cy;
        return x >= x0 && x <= x1 && y >= y0 && y <= y1 && dx * dx + dy * dy <= radius * radius;
    };
}

struct Layer {
    Shape shape;
    Colour colour;
};

// The error page's picture, in pixels of its 107 x 200 frame: a kestrel perched on a branch,
// facing left, leaning back a little with its long tail hanging past the branch. The eye, the
// dark cheek stripe kestrels are known by and the edge of the folded wing are cut back out in
// red, so the silhouette reads as a bird rather than a blob.
std::vector<Layer> perchedKestrel() {
    // Throat, down the breast to the tail tip, then up the back to the nape under the head.
    const std::vector<Point> body{{41, 55},  {37, 66},  {36, 82},  {39, 100}, {45, 117}, {53, 132},
                                  {60, 144}, {63, 160}, {64, 187}, {70, 191}, {76, 187}, {77, 160},
                                  {78, 146}, {81, 125}, {80, 100}, {75, 78},  {66, 60},  {57, 42}};
    return {
        {roundedRect(6, 151, 101, 158, 3.5), DeepRed},
        {smoothPolygon(body), White},
        {circle(50, 44, 14), White},
        {smoothPolygon({{39, 38}, {32, 41}, {29, 47}, {30, 54}, {33, 50}, {39, 50}}), White},
        {stroke({{56, 136}, {54, 151}}, 3.5), White},
        {stroke({{47, 152.5}, {59, 152.5}}, 3.5), White},
        {circle(45, 41, 2.6), Red},
        {smoothPolygon({{43, 47}, {46.5, 47}, {46, 55}, {44, 60}, {43, 55}}), Red},
        {stroke(catmullRom({{61, 62}, {57, 84}, {60, 108}, {68, 128}, {77, 143}}, false), 1.6),
         Red},
    };
}

// The favicon, in a 16 x 16 frame: the same bird reduced to its head and shoulders, which is
// all that stays legible at this size, on a red rounded square.
std::vector<Layer> kestrelHead() {
    return {
        {roundedRect(0, 0, 16, 16, 3.5), Red},
        {smoothPolygon({{6.5, 9}, {5, 16.5}, {15, 16.5}, {14.5, 9}, {12, 4.5}}), White},
        {circle(9.8, 6.8, 4.1), White},
        {polygon({{6.6, 4.6}, {2.8, 6.2}, {1.8, 9.8}, {3.6, 8.6}, {6.4, 9.2}}), White},
        {circle(8.4, 5.9, 1.15), Red},
    };
}

// Renders `layers` over `background` into a `width` x `height` picture of a frame of
// `frameWidth` x `frameHeight` drawing units. When `coverage` is given it receives, per pixel,
// the share of it that some layer covers (0..1): the icon's transparency comes from that.
std::vector<Colour> render(int width, int height, double frameWidth, double frameHeight,
                           const Colour& background, const std::vector<Layer>& layers,
                           std::vector<double>* coverage = nullptr) {
    constexpr int Samples = 8;
    constexpr double N = Samples * Samples;
    std::vector<Colour> pixels(static_cast<size_t>(width) * height);
    if (coverage)
        coverage->assign(pixels.size(), 0.0);
    for (int py = 0; py < height; ++py) {
        for (int px = 0; px < width; ++px) {
            Colour sum{0, 0, 0};
            int covered = 0;
            for (int sy = 0; sy < Samples; ++sy) {
                for (int sx = 0; sx < Samples; ++sx) {
                    const double x = (px + (sx + 0.5) / Samples) * frameWidth / width;
                    const double y = (py + (sy + 0.5) / Samples) * frameHeight / height;
                    Colour c = background;
                    bool hit = false;
                    for (const Layer& layer : layers) {
                        if (layer.shape(x, y)) {
                            c = layer.colour;
                            hit = true;
                        }
                    }
                    covered += hit;
                    sum.r += c.r;
                    sum.g += c.g;
                    sum.b += c.b;
                }
            }
            const size_t i = static_cast<size_t>(py) * width + px;
            pixels[i] = {sum.r / N, sum.g / N, sum.b / N};
            if (coverage)
                (*coverage)[i] = covered / N;
        }
    }
    return pixels;
}

uint8_t toByte(double v) {
    return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

void put32be(std::string& out, uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}

void put16le(std::string& out, uint16_t v) {
    out += static_cast<char>(v);
    out += static_cast<char>(v >> 8);
}

void put32le(std::string& out, uint32_t v) {
    put16le(out, static_cast<uint16_t>(v));
    put16le(out, static_cast<uint16_t>(v >> 16));
}

// A chunk is length (big-endian), type, data, then the CRC-32 of type and data.
void pngChunk(std::string& out, const char* type, const std::string& data) {
    put32be(out, static_cast<uint32_t>(data.size()));
    std::string typed = std::string(type, 4) + data;
    out += typed;
    put32be(out, static_cast<uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
}

std::string encodePng(int width, int height, const std::vector<Colour>& pixels) {
    std::string raw;
    for (int y = 0; y < height; ++y) {
        raw += '\0'; // filter type None: the picture is small, and deflate does well enough
        for (int x = 0; x < width; ++x) {
            const Colour& c = pixels[static_cast<size_t>(y) * width + x];
            raw += static_cast<char>(toByte(c.r));
            raw += static_cast<char>(toByte(c.g));
            raw += static_cast<char>(toByte(c.b));
        }
    }
    uLongf packedSize = compressBound(raw.size());
    std::string packed(packedSize, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&packed[0]), &packedSize,
                  reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 9) != Z_OK)
        return {};
    packed.resize(packedSize);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    put32be(header, static_cast<uint32_t>(width));
    put32be(header, static_cast<uint32_t>(height));
    header += '\x08'; // bit depth
    header += '\x02'; // colour type: RGB
    header += '\0';   // compression: deflate
    header += '\0';   // filter method: adaptive
    header += '\0';   // not interlaced
    pngChunk(png, "IHDR", header);
    pngChunk(png, "IDAT", packed);
    pngChunk(png, "IEND", "");
    return png;
}

// One 16 x 16 image of 8 bits per pixel: the directory, one entry, then a bitmap without file
// header whose height counts both the colour plane and the transparency mask (hence 32). Every
// colour of the drawing lies between the red and white, so the palette is that blend in 256
// steps. Pixels less than half covered by the rounded square are transparent.
std::string encodeIco(const std::vector<Colour>& pixels, const std::vector<double>& coverage) {
    constexpr int Size = 16;
    constexpr uint32_t DirectorySize = 6 + 16;
    constexpr uint32_t InfoHeaderSize = 40;
    constexpr uint32_t PaletteSize = 256 * 4;
    constexpr uint32_t PixelBytes = Size * Size; // rows of 16 bytes are already 4-aligned
    constexpr uint32_t MaskBytes = Size * 4;     // 16 bits a row, padded to 32
    constexpr uint32_t ImageBytes = InfoHeaderSize + PaletteSize + PixelBytes + MaskBytes;

    std::string ico;
    put16le(ico, 0); // reserved
    put16le(ico, 1); // type: icon
    put16le(ico, 1); // one image
    ico += static_cast<char>(Size);
    ico += static_cast<char>(Size);
    ico += '\0';     // colour count: 0 stands for 256
    ico += '\0';     // reserved
    put16le(ico, 1); // planes
    put16le(ico, 8); // bits per pixel
    put32le(ico, ImageBytes);
    put32le(ico, DirectorySize);

    put32le(ico, InfoHeaderSize);
    put32le(ico, Size);
    put32le(ico, Size * 2);
    put16le(ico, 1); // planes
    put16le(ico, 8); // bits per pixel
    put32le(ico, 0); // not compressed
    put32le(ico, PixelBytes + MaskBytes);
    put32le(ico, 0); // horizontal resolution: unspecified
    put32le(ico, 0); // vertical resolution: unspecified
    put32le(ico, 256);
    put32le(ico, 0); // every colour matters

    // Entries are blue, green, red, then a reserved zero.
    for (int i = 0; i < 256; ++i) {
        const double t = i / 255.0;
        ico += static_cast<char>(toByte(Red.b + (White.b - Red.b) * t));
        ico += static_cast<char>(toByte(Red.g + (White.g - Red.g) * t));
        ico += static_cast<char>(toByte(Red.r + (White.r - Red.r) * t));
        ico += '\0';
    }
    // Both planes run bottom-up.
    for (int y = Size - 1; y >= 0; --y) {
        for (int x = 0; x < Size; ++x) {
            const Colour& c = pixels[y * Size + x];
            ico += static_cast<char>(toByte((c.g - Red.g) / (White.g - Red.g) * 255.0));
        }
    }
    for (int y = Size - 1; y >= 0; --y) {
        uint32_t bits = 0;
        for (int x = 0; x < Size; ++x)
            if (coverage[y * Size + x] < 0.5)
                bits |= 0x80000000u >> x;
        put32be(ico, bits);
    }
    return ico;
}

bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "draw_images: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_images OUTPUT_DIR\n");
        return 2;
    }
    const std::string dir = argv[1];

    const std::string png = encodePng(107, 200, render(107, 200, 107, 200, Red, perchedKestrel()));
    if (png.empty()) {
        std::fprintf(stderr, "draw_images: compression failed\n");
        return 1;
    }
    std::vector<double> coverage;
    const std::vector<Colour> icon = render(16, 16, 16, 16, Red, kestrelHead(), &coverage);
    if (!writeFile(dir + "/_404.png", png) ||
        !writeFile(dir + "/favicon.ico", encodeIco(icon, coverage)))
        return 1;
    return 0;
}
