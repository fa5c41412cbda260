# Ctrl+C during a folder scan: the stop line, then the summary with the count so far;
# the reports are cleared since no threat was found.
. "$(dirname "$0")/common.inc"

mkdir -p "$HOME/many"
for i in $(seq 1 400); do printf 'file %s\n' "$i" > "$HOME/many/f$i.txt"; done
run list
printf 'stray\n' > "$DATA/reports/note.txt"

"$KORVANE" scan --path "$HOME/many" > "$OUT" 2> "$ERR" &
pid=$!
wait_for grep -q "Fichier jugé SÛR" "$OUT" || fail "the scan did not start"
wait_for catches_sigint $pid || fail "the scan does not catch Ctrl+C"
kill -INT $pid
set +e; wait $pid; STATUS=$?; set -e
expect_status 0
tail -n 4 "$OUT" > "$T/tail.txt"
count=$(grep -c '^\[\*\] Fichier jugé SÛR\.$' "$OUT")
[ "$count" -lt 400 ] || fail "the scan was not interrupted"
files="fichiers vérifiés"
[ "$count" -gt 1 ] || files="fichier vérifié"
printf '\nAnalyse arrêtée par l'"'"'utilisateur.\n\nAnalyse terminée. %s %s.\n%s\n✅ Aucune menace trouvée.\n' \
    "$count" "$files" "[!] Aucune clé d'API VirusTotal : seule la signature locale du fichier de test EICAR a été recherchée." > "$T/expected.txt"
tail -n 6 "$OUT" > "$T/tail.txt"
expect_output "$T/expected.txt" "$T/tail.txt"
[ ! -e "$DATA/reports/note.txt" ] || fail "reports without a threat were not cleared"
echo "ok"
