# A download written slowly: its writer sends the first KiB, pauses until the test lets
# it go on, then writes the EICAR file's text and closes. The monitor must not judge the
# file on its first KiB and leave it there: it is judged whole once its writer closes it,
# and quarantined.
. "$(dirname "$0")/common.inc"

mkdir -p "$HOME/Downloads"
"$KORVANE" monitor > "$T/monitor.out" 2>&1 &
pid=$!
writer=""
trap 'kill -9 $pid 2>/dev/null || true; [ -z "$writer" ] || kill -9 "$writer" 2>/dev/null || true; cleanup' EXIT
wait_for catches_sigint $pid || fail "the monitor never began its wait: $(cat "$T/monitor.out")"

mkfifo "$T/go"
{
    head -c 1024 /dev/zero | tr '\0' '#'
    read -r _ < "$T/go"
    printf '\n%s\n' "$EICAR"
} > "$HOME/Downloads/install.sh" &
writer=$!
# A file queued after it has been analysed: the download's first turn has come by then.
wait_for test -s "$HOME/Downloads/install.sh" || fail "the writer did not start"
printf 'after\n' > "$HOME/Downloads/after.txt"
wait_for grep -q '^\[\*\] Analyse de after\.txt\.\.\.$' "$T/monitor.out" || fail "after.txt was not analysed"
wait_for grep -q '^\[\*\] Fichier jugé SÛR\.$' "$T/monitor.out" || fail "after.txt was not judged"

echo go > "$T/go"
wait "$writer"
writer=""
wait_for grep -q '^\[\*\] Fichier mis en quarantaine sous le nom: .*_install\.sh\.quarantine$' "$T/monitor.out" \
    || fail "the download was not quarantined: $(cat "$T/monitor.out")"
[ ! -e "$HOME/Downloads/install.sh" ] || fail "the download is still in place"
kill -INT $pid
set +e; wait $pid; STATUS=$?; set -e
expect_status 0
echo "ok"
