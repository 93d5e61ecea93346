// Request targets through a Router of every kind of pattern, and text through the JSON
// writer. Input: a method byte, then the target; the same bytes go to the JSON writer, whose
// output must be valid UTF-8 with no raw control character, and to the pattern parser, which
// either accepts them or refuses them with std::invalid_argument.
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "kestrune/Json.h"
#include "kestrune/Router.h"

namespace {

using namespace kestrune;

// A request whose only varying parts are the verb and the target. Its one header, Origin, carries
// the same value that router() allows in its CORS policy, so the two strings have to change
// together.
class FuzzRequest : public Request {
public:
    FuzzRequest(Verb verb, std::string uri) : _verb(verb), _uri(std::move(uri)) {}
    // Routing and the handlers here must do without a server; asking for one ends the run.
    Server& server() const override { abort(); }
    Verb verb() const override { return _verb; }
    std::shared_ptr<Credentials> credentials() const override { return nullptr; }
    const sockaddr_in& getRemoteAddress() const override { return _address; }
    const std::string& getRequestUri() const override { return _uri; }
    size_t contentLength() const override { return 0; }
    const uint8_t* content() const override { return nullptr; }
    bool hasHeader(const std::string& name) const override { return name == "Origin"; }
    std::string getHeader(const std::string& name) const override {
        return name == "Origin" ? "https://app.example" : std::string();
    }

private:
    Verb _verb;
    std::string _uri;
    sockaddr_in _address{};
};

class NullWriter : public ResponseWriter {
public:
    void begin(ResponseCode, TransferEncoding) override {}
    void header(const std::string&, const std::string&) override {}
    void payload(const void*, size_t, bool) override {}
    void finish(bool) override {}
    void error(ResponseCode, const std::string&) override {}
    bool isActive() const override { return true; }
};

// What every handler checks of its match: an int parameter reads as an integer.
std::shared_ptr<Response> checked(const Request&, const RouteMatch& match) {
    // Routes without `n` skip this. Where `n` was captured by an int pattern, text that matched
    // but does not convert to long long is a failure.
    if (match.hasParam("n") && !match.param<long long>("n"))
        abort();
    for (const auto& [name, value] : match.params())
        (void)name, (void)value;
    (void)match.queryAll("a");
    return Response::textResponse("ok");
}

Router& router() {
    // Built on the first call and never deleted, so the same routes serve every input and no
    // destructor runs at exit.
    static Router* built = [] {
        auto* r = new Router();
        r->get("/", checked)
            .get("/a/{x}/{n:int}", checked)
            .post("/a/{x}/{n:int}", checked)
            .get("/a/b/{rest*}", checked)
            .get("/u/{id:uuid}", checked)
            .any("/any/{x}", checked)
            .options("/o", checked);
        // The mount prefix has a parameter of its own, so routes of the inner router are reached
        // through a prefix that captures too.
        auto sub = std::make_shared<Router>();
        sub->get("/{n:int}", checked).get("/", checked);
        r->mount("/m/{x}", sub);
        CorsPolicy cors;
        cors.origins = {"https://app.example"};
        cors.credentials = true;
        r->cors(cors);
        return r;
    }();
    return *built;
}

bool validJsonText(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20)
            return false;
        if (byte < 0x80)
            continue;
        // The lead byte gives the sequence length: 0xe2 gives 3, while 0x80 to 0xc1 give 0, being
        // continuation bytes or leads of overlong forms.
        int length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc2 ? 2 : 0;
        // The length test also keeps the reads below in bounds: a final 0xe2 0x82 needs three
        // bytes, has two, and is refused.
        if (length == 0 || byte > 0xf4 || i + length > text.size())
            return false;
        for (int k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80)
                return false;
        }
        // The loop's own ++i steps over the last byte.
        i += length - 1;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const auto verb = static_cast<Request::Verb>(data[0] % 10);
    const std::string target(reinterpret_cast<const char*>(data + 1), size - 1);
    // The temporary request is destroyed before the body runs, so a response must not refer back
    // to it.
    if (auto response = router().handle(FuzzRequest(verb, target)))
        response->handle(std::make_shared<NullWriter>());

    std::ostringstream json;
    jsonToStream(json, target);
    if (!validJsonText(json.str()))
        abort();

    try {
        // A fresh router for each input keeps fuzzed patterns out of the shared one. Any other
        // exception type escapes and ends the run.
        Router scratch;
        scratch.get(target, checked);
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
