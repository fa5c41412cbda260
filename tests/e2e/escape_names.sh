# Names that try to take over the terminal, the notification or a report: on the console
# they show escaped, each record of `list` stays on its own line with its columns in
# place, the notification carries the name's markup as text, in valid UTF-8, a report
# cannot be given a forged line nor run escape sequences when read, and a right-to-left
# override shows as "\u202e" everywhere.
. "$(dirname "$0")/common.inc"

# No byte of the output is a control character other than the line break, and every line
# is valid UTF-8.
only_safe_bytes() {
    ! LC_ALL=C grep -q $'[\x01-\x09\x0b-\x1f\x7f]' "$1" && iconv -f UTF-8 -t UTF-8 "$1" >/dev/null
}

# Nor a character that reorders or hides text: U+200B-U+200F, U+202A-U+202E, U+2066-U+2069,
# U+FEFF.
no_hidden_characters() {
    ! LC_ALL=C grep -qP '\xe2\x80[\x8b-\x8f\xaa-\xae]|\xe2\x81[\xa6-\xa9]|\xef\xbb\xbf' "$1"
}

run list
expect_status 0

# The quarantine as another user's names would fill it: a title change and a cleared
# screen, a forged line, a carriage return, a byte that is not UTF-8 and a C1 control.
cat > "$DATA/quarantine/metadata.json" <<'JSON'
{
    "1765781234_0a1b2c3d_\u001b]0;pwned\u0007\u001b[2J.quarantine": {
        "original_path": "/tmp/\u001b]0;pwned\u0007\u001b[2J",
        "original_name": "\u001b]0;pwned\u0007\u001b[2J",
        "quarantined_at": "2026-12-15T07:01:02.123456"
    },
    "1765781235_0a1b2c3e_x\nFAKE [*] Fichier jug\u00e9 S\u00dbR..quarantine": {
        "original_name": "x\nFAKE [*] Fichier jug\u00e9 S\u00dbR.",
        "quarantined_at": "2026-12-15T07:01:03\r"
    },
    "bad\udcff\u009b.quarantine": {
        "original_name": "bad\udcff\u009b"
    }
}
JSON
run list
expect_status 0
only_safe_bytes "$OUT" || fail "raw control bytes in the listing: $(cat -A "$OUT")"
{
    printf '%-45s | %-40s | Date\n' "ID (Nom en quarantaine)" "Fichier original"
    printf '%110s\n' '' | tr ' ' '-'
    printf '%s\n' '1765781234_0a1b2c3d_\x1b]0;pwned\x07\x1b[2J.quarantine | \x1b]0;pwned\x07\x1b[2J                  | 2026-12-15T07:01:02.123456'
    printf '%s\n' '1765781235_0a1b2c3e_x\nFAKE [*] Fichier jugé SÛR..quarantine | x\nFAKE [*] Fichier jugé SÛR.            | 2026-12-15T07:01:03\r'
    printf '%s\n' 'bad\xff\xc2\x9b.quarantine                    | bad\xff\xc2\x9b                          | Inconnue'
} >"$T/expected.txt"
expect_output "$T/expected.txt" "$OUT"
[ "$(wc -l <"$OUT")" -eq 5 ] || fail "a record was split over lines"

# The refusal of an unknown ID shows the ID escaped.
run restore --file $'\e[2J\rnope'
expect_status 1
[ "$(cat "$OUT")" = "Erreur : Fichier '\\x1b[2J\\rnope' introuvable dans les métadonnées de quarantaine." ] ||
    fail "restore refusal: $(cat -A "$OUT")"

# A scanned folder's name goes escaped into the scan's lines; a threat whose name holds
# markup and a byte that is not UTF-8 is notified with the markup as text.
echo '{}' > "$DATA/quarantine/metadata.json"
folder="$HOME/dl"$'\e[2J'
mkdir -p "$folder"
printf '%s' "$EICAR" > "$folder/<a href=\"http:x\">clic<b> &"$'\xff'".com"
run scan --path "$folder"
expect_status 0
head -n1 "$OUT" | grep -qxF "Démarrage de l'analyse du dossier : $HOME/dl\\x1b[2J" ||
    fail "folder line: $(head -n1 "$OUT" | cat -A)"
cat > "$T/expected-notify.txt" <<'NOTIFY'
-u
critical
-i
dialog-warning
🚨 Korvane : Menace Bloquée !
Menace détectée : EICAR Standard Test File
Fichier &lt;a href="http:x"&gt;clic&lt;b&gt; &amp;\xff.com mis en quarantaine.
--
NOTIFY
expect_output "$T/expected-notify.txt" "$NOTIFY_LOG"
only_safe_bytes "$OUT" || fail "raw control bytes in the scan: $(cat -A "$OUT")"
grep -qxF '[*] Analyse de <a href="http:x">clic<b> &\xff.com...' "$OUT" ||
    fail "analysis heading: $(cat -A "$OUT")"

# Threats named to forge the lines of their report (a title change, a cursor moved up, a
# line erased, then a false action line), to read backwards (U+202E) or to hide (U+200B,
# U+2066, U+FEFF): the report's text and file name, the console and the alert show the
# escapes.
rm -f "$DATA/reports/"* "$NOTIFY_LOG"
echo '{}' > "$DATA/quarantine/metadata.json"
mkdir -p "$HOME/noms"
forged=$'inv\e]0;PWNED\e\\\e[1A\e[2Kok\n\nAction prise: Mise en quarantaine\n.com'
reversed=$'photo_\xe2\x80\xaegnp.exe'
hidden=$'z\xe2\x80\x8bw\xe2\x81\xa6i\xef\xbb\xbf.sh'
for name in "$forged" "$reversed" "$hidden"; do printf '%s' "$EICAR" > "$HOME/noms/$name"; done
run scan --path "$HOME/noms"
expect_status 0
only_safe_bytes "$OUT" && no_hidden_characters "$OUT" || fail "raw names in the scan: $(cat -A "$OUT")"
for heading in '[*] Analyse de inv\x1b]0;PWNED\x1b\\x1b[1A\x1b[2Kok\n\nAction prise: Mise en quarantaine\n.com...' \
    '[*] Analyse de photo_\u202egnp.exe...' '[*] Analyse de z\u200bw\u2066i\ufeff.sh...'; do
    grep -qxF "$heading" "$OUT" || fail "heading $heading: $(cat -A "$OUT")"
done
reports=$(ls "$DATA/reports")
[ "$(printf '%s\n' "$reports" | wc -l)" -eq 3 ] || fail "three reports: $(ls -b "$DATA/reports")"
printf '%s\n' "$reports" > "$T/report-names.txt"
only_safe_bytes "$T/report-names.txt" && no_hidden_characters "$T/report-names.txt" ||
    fail "raw report names: $(cat -A "$T/report-names.txt")"
grep -q '^report_photo_\\u202egnp\.exe_[0-9]\{8\}_[0-9]\{6\}\.txt$' "$T/report-names.txt" ||
    fail "report name: $(cat "$T/report-names.txt")"
for report in "$DATA/reports/"*; do
    only_safe_bytes "$report" && no_hidden_characters "$report" || fail "raw name in $(cat -A "$report")"
    [ "$(grep -c '^Action prise: ' "$report")" -eq 1 ] || fail "forged action line: $(cat "$report")"
    [ "$(tail -n1 "$report")" = "Action prise: Mise en quarantaine" ] || fail "action: $(cat "$report")"
done
grep -qxF 'Fichier: '"$HOME"'/noms/inv\x1b]0;PWNED\x1b\\x1b[1A\x1b[2Kok\n\nAction prise: Mise en quarantaine\n.com' \
    "$DATA/reports/"* || fail "the forged name's report line"
only_safe_bytes "$NOTIFY_LOG" && no_hidden_characters "$NOTIFY_LOG" || fail "raw names in alerts: $(cat -A "$NOTIFY_LOG")"
grep -qxF 'Fichier photo_\u202egnp.exe mis en quarantaine.' "$NOTIFY_LOG" || fail "alert: $(cat "$NOTIFY_LOG")"
grep -qxF 'Fichier inv\x1b]0;PWNED\x1b\\x1b[1A\x1b[2Kok\n\nAction prise: Mise en quarantaine\n.com mis en quarantaine.' \
    "$NOTIFY_LOG" || fail "alert with line breaks: $(cat "$NOTIFY_LOG")"

# A service's error answer never reaches the user: its status is told in French.
mkdir -p "$T/vt" "$HOME/in"
printf 'unknown\n' > "$HOME/in/"$'new\r\e[1A.bin'
digest=$(sha256sum <"$HOME/in/"$'new\r\e[1A.bin' | cut -d' ' -f1)
printf '%s 503 %s\n' "$digest" $'<h1>\e]0;pwned\a\e[2JIndisponible\r</h1>' > "$T/vt/answers"
start_fake_virustotal
VIRUSTOTAL_BASE_URL=$VT_BASE
export VIRUSTOTAL_API_KEY=test-key VIRUSTOTAL_BASE_URL VIRUSTOTAL_CA_BUNDLE="$T/vt/ca.pem"
run scan --path "$HOME/in"
expect_status 0
only_safe_bytes "$OUT" || fail "raw control bytes in the lookup lines: $(cat -A "$OUT")"
cat > "$T/expected.txt" <<EXPECTED
Démarrage de l'analyse du dossier : $HOME/in
Appuyez sur Ctrl+C pour annuler.

[*] Analyse de new\r\x1b[1A.bin...
[*] Hash SHA-256: $digest
[*] Statut d'analyse incertain (Erreur API: 503 - service VirusTotal momentanément indisponible).

Analyse terminée. 1 fichier vérifié.
[!] 1 fichier n'a pas pu être vérifié auprès de VirusTotal (VirusTotal injoignable) : il le sera à la prochaine analyse.
✅ Aucune menace trouvée.
EXPECTED
expect_output "$T/expected.txt" "$OUT"
echo "ok"
