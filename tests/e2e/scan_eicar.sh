# A folder scan without an API key: the EICAR test file is caught locally, quarantined
# with a report and an alert; a clean file is judged safe; a second scan uses the cache.
. "$(dirname "$0")/common.inc"

mkdir -p "$HOME/dl/sub"
printf '%s' "$EICAR" > "$HOME/dl/sample.com"
chmod 0754 "$HOME/dl/sample.com"
touch -d '2024-03-01 12:00:00.123456789' "$HOME/dl/sample.com"
mtime_before=$(stat -c %y "$HOME/dl/sample.com")
printf 'bonjour\n' > "$HOME/dl/sub/notes.txt"
clean_hash=$(sha256sum "$HOME/dl/sub/notes.txt" | cut -d' ' -f1)

# shellcheck disable=SC2088 # the program itself expands the tilde
run scan --path "~/dl/"
expect_status 0
normalised_output > "$T/normalised.txt"
cat > "$T/expected.txt" <<EXPECTED
Démarrage de l'analyse du dossier : $HOME/dl
Appuyez sur Ctrl+C pour annuler.

[*] Analyse de sample.com...
[*] Hash SHA-256: 275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f
[!] Menace détectée localement : EICAR Standard Test File
[!] Fichier jugé DANGEREUX (60 détections - EICAR Standard Test File).
[*] Fichier mis en quarantaine sous le nom: ID_sample.com.quarantine
Rapport généré: $DATA/reports/report_sample.com_TS.txt

[*] Analyse de notes.txt...
[*] Hash SHA-256: $clean_hash
ATTENTION: Clé d'API VirusTotal non configurée. Fichier considéré sûr par défaut.
[*] Fichier jugé SÛR.

Analyse terminée. 2 fichiers vérifiés.
[!] Aucune clé d'API VirusTotal : seule la signature locale du fichier de test EICAR a été recherchée.
⚠️ Des menaces ont été détectées !
EXPECTED
expect_output "$T/expected.txt" "$T/normalised.txt"

[ ! -e "$HOME/dl/sample.com" ] || fail "the threat is still in place"
qfile=$(names_in "$DATA/quarantine" '\.quarantine$')
[ "$(file_mode "$DATA/quarantine/$qfile")" = "0" ] || fail "quarantined file mode"
[ "$(file_mode "$DATA")" = "700" ] && [ "$(file_mode "$DATA/quarantine")" = "700" ] \
    && [ "$(file_mode "$DATA/reports")" = "700" ] || fail "data directory modes"
[ "$(file_mode "$DATA/.scan_cache.json")" = "600" ] || fail "cache file mode"
grep -q '"original_mode": "0o754"' "$DATA/quarantine/metadata.json" || fail "recorded mode"
report=$(ls "$DATA/reports/")
grep -q '^Action prise: Mise en quarantaine$' "$DATA/reports/$report" || fail "report action"

# One alert for the threat; a full scan sends no notice for the safe file.
cat > "$T/expected_notify.txt" <<EXPECTED
-u
critical
-i
dialog-warning
🚨 Korvane : Menace Bloquée !
Menace détectée : EICAR Standard Test File
Fichier sample.com mis en quarantaine.
--
EXPECTED
expect_output "$T/expected_notify.txt" "$NOTIFY_LOG"

# The second scan answers from the cache: no analysis lines, and reports are kept.
run scan --path "$HOME/dl"
expect_status 0
cat > "$T/expected2.txt" <<EXPECTED
Démarrage de l'analyse du dossier : $HOME/dl
Appuyez sur Ctrl+C pour annuler.

Analyse terminée. 1 fichier vérifié.
[!] Aucune clé d'API VirusTotal : seule la signature locale du fichier de test EICAR a été recherchée.
✅ Aucune menace trouvée.
EXPECTED
expect_output "$T/expected2.txt" "$OUT"
[ -f "$DATA/reports/$report" ] || fail "a threat report was cleared"

# Restore: content, mode and modification time come back.
run restore --file "$qfile"
expect_status 0
[ "$(cat "$OUT")" = "Fichier restauré avec succès vers : $HOME/dl/sample.com" ] || fail "restore line: $(cat "$OUT")"
[ "$(cat "$HOME/dl/sample.com")" = "$EICAR" ] || fail "restored content"
[ "$(file_mode "$HOME/dl/sample.com")" = "754" ] || fail "restored mode"
[ "$(stat -c %y "$HOME/dl/sample.com")" = "$mtime_before" ] || fail "restored mtime"

# The restored file keeps its mtime, so the cached threat verdict holds: left in place.
run scan --path "$HOME/dl/sample.com"
expect_status 0
cat > "$T/expected3.txt" <<EXPECTED
Démarrage de l'analyse du fichier : $HOME/dl/sample.com

Analyse terminée. 1 fichier vérifié.
[!] Aucune clé d'API VirusTotal : seule la signature locale du fichier de test EICAR a été recherchée.
⚠️ Menace détectée !
EXPECTED
expect_output "$T/expected3.txt" "$OUT"
[ -f "$HOME/dl/sample.com" ] || fail "a restored file was quarantined again"
echo "ok"
