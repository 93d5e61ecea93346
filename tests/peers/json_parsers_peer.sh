#!/usr/bin/env bash
# kestrune's JSON writer against two independent strict parsers: Debian's python3 json module
# (NaN and Infinity refused) and node's JSON.parse read 60,000 seeded values (doubles and floats
# from random bits, integers, strings of random and ill-formed UTF-8), and each value must be
# what it was written from: the same number bit for bit (null for NaN and infinities), the
# same string as the platform's own UTF-8 decoder makes of the bytes.
source "$(dirname "$0")/common.sh"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || { echo "skipping: $PYTHON is not installed"; exit 77; }
skip_unless node

"$JSON_CORPUS" 60000 2026 > "$WORK/corpus.jsonl"

cat > "$WORK/check.py" <<'PY'
import json, math, struct, sys

def refuse(constant):
    raise ValueError(f"not JSON: {constant}")

count = 0
for number, line in enumerate(open(sys.argv[1], encoding="utf-8"), 1):
    # Numbers as their text: "-0" would otherwise lose its sign as a Python int.
    item = json.loads(line, parse_constant=refuse, parse_int=str, parse_float=str)
    v = item["v"]
    if "d" in item or "f" in item:
        if "d" in item:
            expected = struct.unpack(">d", bytes.fromhex(item["d"]))[0]
            got = None if v is None else float(v)
        else:
            expected = struct.unpack(">f", bytes.fromhex(item["f"]))[0]
            got = None if v is None else struct.unpack(">f", struct.pack(">f", float(v)))[0]
        if not math.isfinite(expected):
            ok = v is None
        else:
            ok = got == expected and math.copysign(1, got) == math.copysign(1, expected)
    elif "i" in item or "u" in item:
        ok = int(v) == int(item.get("i", item.get("u")))
    else:
        ok = v == bytes.fromhex(item["s"]).decode("utf-8", "replace")
    if not ok:
        sys.exit(f"python: line {number}: {line.strip()} read as {v!r}")
    count += 1
print(f"python json: {count} values read back exactly")
PY

cat > "$WORK/check.js" <<'JS'
const fs = require('fs');
const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l);
const decoder = new TextDecoder('utf-8');
lines.forEach((line, index) => {
    const item = JSON.parse(line);
    const v = item.v;
    let ok;
    if ('d' in item || 'f' in item) {
        const bytes = Buffer.from(item.d || item.f, 'hex');
        const expected = 'd' in item ? bytes.readDoubleBE(0) : bytes.readFloatBE(0);
        if (!Number.isFinite(expected)) ok = v === null;
        else ok = Object.is('d' in item ? v : Math.fround(v), expected);
    } else if ('i' in item || 'u' in item) {
        ok = v === Number(item.i || item.u);
    } else {
        ok = v === decoder.decode(Buffer.from(item.s, 'hex'));
    }
    if (!ok) {
        console.error(`node: line ${index + 1}: ${line} read as ${JSON.stringify(v)}`);
        process.exit(1);
    }
});
console.log(`node JSON.parse: ${lines.length} values read back exactly`);
JS

"$PYTHON" "$WORK/check.py" "$WORK/corpus.jsonl" || fail "python json refused or misread a value"
node "$WORK/check.js" "$WORK/corpus.jsonl" || fail "node JSON.parse refused or misread a value"
echo "json parsers peer: all checks passed"
