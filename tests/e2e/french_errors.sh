# The system's failures reach the user in French: libcurl's (a refused port), the
# service's (a 500 whose JSON body is the sender's text, never shown), and the C
# library's, both where the French locale data is missing (our own texts) and where the
# user's French locale is installed (the library's translation); in that locale numbers in
# the state files keep their dot.
. "$(dirname "$0")/common.inc"

mkdir -p "$HOME/in" "$T/vt"
printf 'inconnu\n' > "$HOME/in/new.bin"
digest=$(sha256sum "$HOME/in/new.bin" | cut -d' ' -f1)
mkdir -p "$HOME/in2"
printf 'sain\n' > "$HOME/in2/fine.txt"
touch -d '2024-03-01 12:00:00.123456789' "$HOME/in2/fine.txt"
fine=$(sha256sum "$HOME/in2/fine.txt" | cut -d' ' -f1)
{
    printf '%s 500 %s\n' "$digest" '{"error": {"code": "InternalError", "message": "Backend exploded <b>now</b>"}}'
    printf '%s 200 %s\n' "$fine" '{"data":{"attributes":{"last_analysis_stats":{"malicious":0,"undetected":70}}}}'
} > "$T/vt/answers"
start_fake_virustotal
export VIRUSTOTAL_API_KEY=test-key VIRUSTOTAL_CA_BUNDLE="$T/vt/ca.pem"

# A port where nothing listens.
refused_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
VIRUSTOTAL_BASE_URL="https://127.0.0.1:$refused_port" run scan --path "$HOME/in"
expect_status 0
grep -qxF "[*] Statut d'analyse incertain (Échec de la requête HTTPS : connexion au serveur impossible)." "$OUT" ||
    fail "refused port: $(cat "$OUT")"

VIRUSTOTAL_BASE_URL=$VT_BASE run scan --path "$HOME/in"
expect_status 0
grep -qxF "[*] Statut d'analyse incertain (Erreur API: 500 - erreur interne du service VirusTotal (code InternalError))." "$OUT" ||
    fail "server error: $(cat "$OUT")"
! grep -q 'Backend\|message' "$OUT" || fail "the server's body reached the user: $(cat "$OUT")"

# A file where the reports directory belongs ends the start-up with the system's text.
mv "$DATA/reports" "$T/reports.kept"
: > "$DATA/reports"
LC_ALL=C.UTF-8 run list
expect_status 1
[ "$(cat "$ERR")" = "$DATA/reports: Le fichier existe déjà" ] || fail "without French locale data: $(cat "$ERR")"

# The user's French locale, made for the test where the system has its sources.
if command -v localedef >/dev/null && [ -f /usr/share/i18n/locales/fr_FR ] &&
    [ -f /usr/share/locale/fr/LC_MESSAGES/libc.mo ] && mkdir -p "$T/locale" &&
    localedef -i fr_FR -f UTF-8 "$T/locale/fr_FR.UTF-8" 2>/dev/null; then
    export LOCPATH="$T/locale"
    french=$(LC_ALL=fr_FR.UTF-8 python3 -c 'import errno, os, locale; locale.setlocale(locale.LC_ALL, ""); print(os.strerror(errno.EEXIST))')
    LC_ALL=fr_FR.UTF-8 run list
    expect_status 1
    [ "$(cat "$ERR")" = "$DATA/reports: $french" ] || fail "with the French locale: $(cat "$ERR") (expected $french)"
    rm "$DATA/reports"
    mv "$T/reports.kept" "$DATA/reports"
    VIRUSTOTAL_BASE_URL=$VT_BASE LC_ALL=fr_FR.UTF-8 run scan --path "$HOME/in2"
    expect_status 0
    grep -qF "$(stat -c %Y "$HOME/in2/fine.txt").1234567" "$DATA/.scan_cache.json" || fail "cached time: $(cat "$DATA/.scan_cache.json")"
    ! grep -qE '[0-9],[0-9]' "$DATA/.scan_cache.json" || fail "a decimal comma in the cache file"
else
    echo "French locale sources missing: the library's translation is not tried"
fi
echo "ok"
