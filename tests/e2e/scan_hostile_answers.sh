# A service that answers with a million nested brackets, a huge error body or a chunked
# body without end: each lookup is uncertain, the scan goes on to its end, and a threat
# met in the same scan is still quarantined.
. "$(dirname "$0")/common.inc"

mkdir -p "$HOME/in" "$T/vt"
printf 'nested\n' > "$HOME/in/nested.bin"
printf 'huge\n' > "$HOME/in/huge.bin"
printf 'endless\n' > "$HOME/in/endless.bin"
printf '%s' "$EICAR" > "$HOME/in/eicar.com"
digest() { sha256sum "$1" | cut -d' ' -f1; }
cat > "$T/vt/answers" <<ANSWERS
$(digest "$HOME/in/nested.bin") 200 @nested 1000000
$(digest "$HOME/in/huge.bin") 500 @repeat 200000 $(printf 'x%.0s' $(seq 1000))
$(digest "$HOME/in/endless.bin") 200 @chunked 200000 $(printf '[%.0s' $(seq 1000))
ANSWERS
start_fake_virustotal

VIRUSTOTAL_BASE_URL=$VT_BASE
export VIRUSTOTAL_API_KEY=test-key VIRUSTOTAL_CA_BUNDLE="$T/vt/ca.pem" VIRUSTOTAL_BASE_URL
run scan --path "$HOME/in"
expect_status 0

too_large="[*] Statut d'analyse incertain (Réponse trop volumineuse (plus de 16 Mo), transfert interrompu)."
[ "$(grep -cxF "$too_large" "$OUT")" -eq 2 ] || { cat "$OUT"; fail "huge answers"; }
grep -q "^\[\*\] Statut d'analyse incertain (Réponse VirusTotal illisible (JSON invalide" "$OUT" ||
    { cat "$OUT"; fail "nested answer"; }
grep -qx "Analyse terminée. 4 fichiers vérifiés." "$OUT" || { cat "$OUT"; fail "scan end"; }
# No verdict for three of them: told, and asked again at the next scan.
grep -qx "\[!\] 3 fichiers n'ont pas pu être vérifiés auprès de VirusTotal (réponse inutilisable de VirusTotal) : ils le seront à la prochaine analyse." "$OUT" ||
    { cat "$OUT"; fail "unchecked files not told"; }
quarantined=("$DATA"/quarantine/*_eicar.com.quarantine)
[ -e "${quarantined[0]}" ] || fail "EICAR not quarantined"
[ ! -e "$HOME/in/eicar.com" ] || fail "EICAR left in place"
[ "$(wc -l < "$T/vt/requests.log")" -eq 3 ] || fail "expected three lookups"
echo "ok"
