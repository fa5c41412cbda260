# Managing the quarantine from the console: `delete --file ID` removes a quarantined file
# and its record for good (status 1 for an unknown ID, as restore), and
# `restore --file ID --allow` puts the file back and allows its content, so that later
# scans analyse it (and its copies) but no longer quarantine it.
. "$(dirname "$0")/common.inc"

mkdir -p "$HOME/dl"
# quarantined NAME: the test file NAME scanned away; sets `id`.
quarantined() {
    printf '%s' "$EICAR" > "$HOME/dl/$1"
    run scan --path "$HOME/dl/$1"
    expect_status 0
    id=$(names_in "$DATA/quarantine" "_$1\\.quarantine\$")
    [ -n "$id" ] || fail "$1 was not quarantined"
}

quarantined first.com
run delete --file "$id"
expect_status 0
printf 'Fichier supprimé définitivement de la quarantaine : %s (%s)\n' "$id" \
    "$HOME/dl/first.com" > "$T/expected.txt"
expect_output "$T/expected.txt" "$OUT"
[ ! -e "$DATA/quarantine/$id" ] || fail "the deleted file is still there"
! grep -q "$id" "$DATA/quarantine/metadata.json" || fail "the deleted record is still there"
run list
printf 'La quarantaine est vide.\n' > "$T/expected.txt"
expect_output "$T/expected.txt" "$OUT"

run delete --file "$id"
expect_status 1
printf "Erreur : Fichier '%s' introuvable dans les métadonnées de quarantaine.\n" "$id" \
    > "$T/expected.txt"
expect_output "$T/expected.txt" "$OUT"
run delete
expect_status 1
printf "Erreur : Vous devez spécifier l'ID du fichier avec --file pour la suppression.\n" \
    > "$T/expected.txt"
expect_output "$T/expected.txt" "$OUT"
run list --allow
expect_status 2
grep -qx "korvane : erreur : argument --allow : seulement avec l'action 'restore'" "$ERR" ||
    fail "--allow outside restore"

# Restored and allowed: the content's digest is listed privately.
quarantined kept.com
run restore --file "$id" --allow
expect_status 0
cat > "$T/expected.txt" <<EXPECTED
Fichier restauré avec succès vers : $HOME/dl/kept.com
[*] Fichier autorisé par l'utilisateur : $HOME/dl/kept.com (il ne sera plus mis en quarantaine).
EXPECTED
expect_output "$T/expected.txt" "$OUT"
digest=$(sha256sum "$HOME/dl/kept.com" | cut -d' ' -f1)
[ "$(file_mode "$DATA/.allow_list.json")" = "600" ] || fail "allow list mode"
grep -q "\"sha256\": \"$digest\"" "$DATA/.allow_list.json" || fail "digest not listed"

# The next scan leaves it in place; a copy elsewhere is analysed, said allowed, and kept.
cp "$HOME/dl/kept.com" "$HOME/copy.com"
run scan "$HOME/dl" "$HOME/copy.com"
expect_status 0
cat > "$T/expected.txt" <<EXPECTED
Démarrage de l'analyse du dossier : $HOME/dl
Appuyez sur Ctrl+C pour annuler.
Démarrage de l'analyse du fichier : $HOME/copy.com

[*] Analyse de copy.com...
[*] Hash SHA-256: $digest
[!] Menace détectée localement : EICAR Standard Test File
[*] Fichier autorisé par l'utilisateur : $HOME/copy.com

Analyse terminée. 2 fichiers vérifiés.
[!] Aucune clé d'API VirusTotal : seule la signature locale du fichier de test EICAR a été recherchée.
✅ Aucune menace trouvée.
EXPECTED
expect_output "$T/expected.txt" "$OUT"
[ -f "$HOME/dl/kept.com" ] && [ -f "$HOME/copy.com" ] || fail "an allowed file was moved"
[ -z "$(names_in "$DATA/quarantine" '\.quarantine$' || true)" ] || fail "quarantine not empty"
echo "ok"
