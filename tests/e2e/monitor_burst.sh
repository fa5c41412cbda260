# The background monitor under a burst: hundreds of files copied into the home directory
# at once are each analysed once, the threat among them is quarantined, and every line
# of the console is whole (two analyses at a time never glue their lines together).

# The monitor also watches /tmp, /var/tmp and /dev/shm: the shared helpers give the test
# private, empty ones where the system allows it, so that it does not wait behind other
# programs' files.
. "$(dirname "$0")/common.inc"

N=400
mkdir -p "$T/tree/a/b" "$HOME/Downloads"
for i in $(seq 1 $N); do
    case $((i % 3)) in
        0) dir="$T/tree" ;;
        1) dir="$T/tree/a" ;;
        *) dir="$T/tree/a/b" ;;
    esac
    printf 'document %s\n%s\n' "$i" "$(seq 1 $((i % 50)))" > "$dir/doc-$i.txt"
done

"$KORVANE" monitor > "$T/monitor.out" 2>&1 &
pid=$!
trap 'kill -9 $pid 2>/dev/null || true; cleanup' EXIT
wait_for catches_sigint $pid || fail "the monitor never began its wait: $(cat "$T/monitor.out")"

cp -r "$T/tree" "$HOME/Downloads/tree"
printf '%s' "$EICAR" > "$HOME/Downloads/tree/a/b/last.com"

# A heading goes out as its analysis starts, and again before the rest of its block when
# another file's lines came between: one analysis is one heading followed by its digest.
analyses() {
    awk '/^\[\*\] Hash SHA-256: / && prev ~ /^\[\*\] Analyse de doc-[0-9]*\.txt\.\.\.$/ { print prev }
         { prev = $0 }' "$T/monitor.out"
}
analysed() { analyses | wc -l; }
all_analysed() { [ "$(analysed)" -ge $N ]; }
wait_for all_analysed || fail "only $(analysed) of $N files analysed"
wait_for grep -q '^\[\*\] Fichier mis en quarantaine sous le nom: .*_last\.com\.quarantine$' "$T/monitor.out" \
    || fail "the threat was not quarantined"
kill -INT $pid
set +e; wait $pid; STATUS=$?; set -e
expect_status 0

[ "$(analysed)" -eq $N ] || fail "$(analysed) analyses for $N files"
[ "$(analyses | sort | uniq -d | wc -l)" -eq 0 ] \
    || fail "a file was analysed twice"
# A glued line carries a second prefix after its start, or a digest line of another length.
if grep -n '.\[[*!]\] ' "$T/monitor.out" | head -n 3 | grep .; then fail "glued lines"; fi
if grep -n '^\[\*\] Hash SHA-256: ' "$T/monitor.out" | grep -Ev ': [0-9a-f]{64}$' | head -n 3 | grep .; then
    fail "a digest line is not whole"
fi
# Each file's lines read as one block: between two empty lines, one heading and its
# digest, never another file's.
awk '/^$/ { h = 0; d = 0; next }
     /^\[\*\] Analyse de / { if (++h > 1) { print NR ": " $0; exit 1 } }
     /^\[\*\] Hash SHA-256: / { if (++d > 1 || !h) { print NR ": " $0; exit 1 } }' "$T/monitor.out" \
    || fail "the lines of two files are mixed"
headings=$(grep -c '^\[\*\] Analyse de ' "$T/monitor.out")
blank=$(grep -c '^$' "$T/monitor.out")
[ "$blank" -ge "$headings" ] || fail "$headings headings but $blank empty lines"
echo "ok"
