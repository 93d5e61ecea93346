#!/usr/bin/env bash
# varnel on a test network of hosts (tests/network/varnel_network.sh): network namespaces
# joined by vde_switch and wirefilter (20 ms +- 5 ms between hosts), Redis with a replica and
# three Sentinels. In CI the streams mode goes through every scenario, shortened (--quick); the pub/sub mode and
# the longer runs are for `tests/network/varnel_network.sh [--long]` by hand. Skipped (77)
# where namespaces cannot be made (not root, or no permission), with one line saying why.
set -euo pipefail
exec bash "$KESTRUNE_SOURCE_DIR/tests/network/varnel_network.sh" --modes streams --quick
