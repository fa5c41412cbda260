# A download that the quota turned away is looked up later: five new files copied into
# the home at once with a key, at most four are looked up at once, the rest once the
# minute's oldest slots are free (about a minute on), and the threat among them is
# quarantined whichever turn it got. Each digest is asked once.
. "$(dirname "$0")/common.inc"

mkdir -p "$HOME/Downloads" "$T/src" "$T/vt"
: > "$T/vt/answers"
for i in 1 2 3 4 5; do
    printf 'download %s\n' "$i" > "$T/src/file$i.bin"
    digest=$(sha256sum "$T/src/file$i.bin" | cut -d' ' -f1)
    malicious=0
    [ "$i" -eq 3 ] && malicious=4
    printf '%s 200 {"data":{"attributes":{"last_analysis_stats":{"malicious":%s,"undetected":60}}}}\n' \
        "$digest" "$malicious" >> "$T/vt/answers"
done
cut -d' ' -f1 "$T/vt/answers" > "$T/digests"
start_fake_virustotal
export VIRUSTOTAL_API_KEY=test-key VIRUSTOTAL_BASE_URL="$VT_BASE" VIRUSTOTAL_CA_BUNDLE="$T/vt/ca.pem"

"$KORVANE" monitor > "$T/monitor.out" 2>&1 &
pid=$!
pids+=("$pid")
wait_for catches_sigint $pid || fail "the monitor never began its wait: $(cat "$T/monitor.out")"

cp "$T/src/"*.bin "$HOME/Downloads/"
# The test's own files in /tmp (the notification log) may take a slot too.
requests() { grep -cf "$T/digests" "$T/vt/requests.log" || true; }
asked() { [ "$(requests)" -ge "$1" ]; }
wait_for asked 1 || fail "nothing was looked up: $(cat "$T/monitor.out")"
first=$SECONDS
wait_for grep -q '^\[\*\] Quota VirusTotal : Limite de débit atteinte' "$T/monitor.out" \
    || fail "no file was turned away: $(cat "$T/monitor.out")"
[ "$(wc -l < "$T/vt/requests.log")" -le 4 ] || fail "more than four requests within the minute"

# The slots free 60 seconds after the first requests.
deadline=$((SECONDS + 90))
until [ "$(requests)" -ge 5 ]; do
    [ $SECONDS -lt $deadline ] || fail "the file turned away was never looked up: $(cat "$T/monitor.out")"
    sleep 0.2
done
[ $((SECONDS - first)) -ge 55 ] || fail "the last request came $((SECONDS - first)) s after the first"
wait_for grep -q '^\[\*\] Fichier mis en quarantaine sous le nom: .*_file3\.bin\.quarantine$' "$T/monitor.out" \
    || fail "the threat was not quarantined: $(cat "$T/monitor.out")"
[ ! -e "$HOME/Downloads/file3.bin" ] || fail "threat still in place"
# The server logs a request before it answers: the verdict is printed a moment later.
safe_verdicts() { [ "$(grep -c '^\[\*\] Fichier jugé SÛR\.$' "$T/monitor.out")" -eq 4 ]; }
wait_for safe_verdicts || fail "$(cat "$T/monitor.out")"
[ "$(requests)" -eq 5 ] || fail "a digest was asked twice: $(cat "$T/vt/requests.log")"

kill -INT $pid
set +e; wait $pid; STATUS=$?; set -e
expect_status 0
echo "ok"
