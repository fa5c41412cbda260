# Verdicts from VirusTotal (a local stand-in over HTTPS with a certificate of its own):
# a file flagged by engines is quarantined, an unknown digest is uncertain and cached,
# a clean one is safe; only digests are sent, and the key only in its header.
. "$(dirname "$0")/common.inc"

mkdir -p "$HOME/in/a" "$HOME/in/b" "$T/vt"
printf 'malware sample\n' > "$HOME/in/evil.sh"
printf 'unknown\n' > "$HOME/in/a/new.bin"
printf 'clean\n' > "$HOME/in/b/fine.txt"
evil=$(sha256sum "$HOME/in/evil.sh" | cut -d' ' -f1)
new=$(sha256sum "$HOME/in/a/new.bin" | cut -d' ' -f1)
fine=$(sha256sum "$HOME/in/b/fine.txt" | cut -d' ' -f1)
cat > "$T/vt/answers" <<ANSWERS
$evil 200 {"data":{"attributes":{"last_analysis_stats":{"malicious":2,"suspicious":1,"undetected":65,"harmless":0}}}}
$fine 200 {"data":{"attributes":{"last_analysis_stats":{"malicious":0,"undetected":70}}}}
ANSWERS
start_fake_virustotal
base=$VT_BASE

# Settings may come from a .env file; the environment is left without them.
mkdir -p "$HOME/.config/korvane"
cat > "$HOME/.config/korvane/.env" <<ENV
VIRUSTOTAL_API_KEY = "test-key-123"
VIRUSTOTAL_BASE_URL=$base
VIRUSTOTAL_CA_BUNDLE='$T/vt/ca.pem'
ENV

run scan --path "$HOME/in"
expect_status 0
normalised_output > "$T/normalised.txt"
cat > "$T/expected.txt" <<EXPECTED
Démarrage de l'analyse du dossier : $HOME/in
Appuyez sur Ctrl+C pour annuler.

[*] Analyse de evil.sh...
[*] Hash SHA-256: $evil
[!] Fichier jugé DANGEREUX (2 détections - Attaque / Malware).
[*] Fichier mis en quarantaine sous le nom: ID_evil.sh.quarantine
Rapport généré: $DATA/reports/report_evil.sh_TS.txt

[*] Analyse de new.bin...
[*] Hash SHA-256: $new
[*] Statut d'analyse incertain (Fichier inconnu de VirusTotal (potentiellement sûr ou très nouveau)).

[*] Analyse de fine.txt...
[*] Hash SHA-256: $fine
[*] Fichier jugé SÛR.

Analyse terminée. 3 fichiers vérifiés.
⚠️ Des menaces ont été détectées !
EXPECTED
# a/ and b/ come in listing order: compare each block, whatever their order.
if ! diff -q "$T/expected.txt" "$T/normalised.txt" >/dev/null; then
    python3 - "$T/expected.txt" "$T/normalised.txt" <<'PY' || fail "output differs"
import sys
def blocks(p):
    parts = open(p, encoding="utf-8").read().split("\n\n")
    return parts[0], sorted(parts[1:-1]), parts[-1]
e, a = blocks(sys.argv[1]), blocks(sys.argv[2])
if e != a:
    print(open(sys.argv[2], encoding="utf-8").read())
    sys.exit(1)
PY
fi
report=$(ls "$DATA/reports/")
grep -qx "Détections: 2 / 68" "$DATA/reports/$report" || fail "report detections"
grep -qx "Lien VirusTotal: $base/gui/file/$evil" "$DATA/reports/$report" || fail "report link"
! grep -q "Nom de la menace" "$DATA/reports/$report" || fail "VirusTotal gives no threat name"

# Three lookups, each a digest path with the key in its header; nothing else was sent.
sort "$T/vt/requests.log" > "$T/requests.txt"
printf '/api/v3/files/%s x-apikey=yes\n' "$evil" "$new" "$fine" | sort > "$T/expected_requests.txt"
expect_output "$T/expected_requests.txt" "$T/requests.txt"
grep -q '"daily_requests": 3' "$DATA/.vt_quota.json" || fail "quota count"
! grep -rq "test-key-123" "$DATA" || fail "the key was written to the data directory"
! grep -q "test-key-123" "$OUT" "$ERR" || fail "the key was printed"

# Uncertain verdicts are cached like clean ones: nothing is asked again.
run scan --path "$HOME/in"
expect_status 0
[ "$(wc -l < "$T/vt/requests.log")" -eq 3 ] || fail "cached files were looked up again"

# The key never travels over plain http: nothing is sent, the lookup is an error.
printf 'other\n' > "$HOME/other.txt"
VIRUSTOTAL_BASE_URL="http://127.0.0.1:$(cat "$T/vt/port")" run scan --path "$HOME/other.txt"
expect_status 0
grep -q "^\[\*\] Statut d'analyse incertain (" "$OUT" || fail "http base accepted: $(cat "$OUT")"
[ "$(wc -l < "$T/vt/requests.log")" -eq 3 ] || fail "a request went out over http"
echo "ok"
