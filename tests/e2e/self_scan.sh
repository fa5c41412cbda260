# Korvane never judges itself: a scan of the installed program, of its build tree and of
# its sources finds no threat, and nothing lands in the quarantine. The installed and
# build trees are scanned where they are, through read-only mounts, so that a threat
# found there could not be moved away; the sources through a copy of the tracked files.
. "$(dirname "$0")/common.inc"

: "${KORVANE_BUILD_DIR:?the build tree}"
[ -n "${KORVANE_PRIVATE_SHARED_DIRS:-}" ] || skip "needs a mount namespace of its own (root)"
sources=$(cd "$(dirname "$0")/../.." && pwd)
command -v git >/dev/null && git -C "$sources" rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
    skip "the sources are no git checkout"

read_only_view() { mount --bind "$1" "$1" && mount -o remount,bind,ro "$1"; }
read_only_view "$KORVANE_BUILD_DIR" || fail "no read-only view of $KORVANE_BUILD_DIR"
read_only_view "$KORVANE_PREFIX" || fail "no read-only view of $KORVANE_PREFIX"
[ ! -w "$KORVANE_BUILD_DIR" ] && [ ! -w "$KORVANE_PREFIX/bin" ] || fail "the trees are still writable"

# expect_clean_scan PATH: the scan of PATH judges nothing dangerous.
expect_clean_scan() {
    run scan --path "$1"
    expect_status 0
    if grep -B 2 -E 'Fichier jugé DANGEREUX|Menace détectée' "$OUT"; then fail "a threat in $1"; fi
    [ "$(tail -n 1 "$OUT")" = "✅ Aucune menace trouvée." ] || { cat "$OUT" "$ERR"; fail "scan of $1"; }
}

expect_clean_scan "$KORVANE_PREFIX"
# The programs were judged, not passed over: their verdicts are in the cache.
for program in bin/korvane libexec/korvane/korvane-gui; do
    if [ -e "$KORVANE_PREFIX/$program" ]; then
        grep -qF "\"$KORVANE_PREFIX/$program\": [" "$DATA/.scan_cache.json" ||
            fail "$program was not analysed"
    fi
done

# The whole build tree: the programs, what they are built from, and the test programs.
expect_clean_scan "$KORVANE_BUILD_DIR"

# The tracked files, as a release carries them.
mkdir "$T/sources"
git -C "$sources" ls-files -z |
    (cd "$sources" && tar --null --ignore-failed-read -T - -cf -) | tar -xf - -C "$T/sources"
[ -f "$T/sources/src/core/detection/signatures.cpp" ] || fail "the sources were not copied"
expect_clean_scan "$T/sources"

run list
expect_status 0
[ "$(cat "$OUT")" = "La quarantaine est vide." ] || fail "something was quarantined: $(cat "$OUT")"
[ -z "$(ls -A "$DATA/reports")" ] || fail "a threat report was written"
echo "ok"
