# The console scan of several targets: named after the action, by repeated --path, or
# both, each scanned in turn in the order given (folders walked, files analysed alone)
# under one summary and one exit status; a target that names nothing is told, the others
# are scanned all the same, and the status says that one was missing. Each scan joins the
# private history.
. "$(dirname "$0")/common.inc"

mkdir -p "$HOME/a" "$HOME/b"
printf 'un\n' > "$HOME/a/one.txt"
printf 'deux\n' > "$HOME/two.txt"
printf '%s' "$EICAR" > "$HOME/b/sample.com"
one=$(sha256sum "$HOME/a/one.txt" | cut -d' ' -f1)
two=$(sha256sum "$HOME/two.txt" | cut -d' ' -f1)
NOKEY="ATTENTION: Clé d'API VirusTotal non configurée. Fichier considéré sûr par défaut."
LOCAL_ONLY="[!] Aucune clé d'API VirusTotal : seule la signature locale du fichier de test EICAR a été recherchée."

# A folder and a file, after the action.
run scan "$HOME/a" "$HOME/two.txt"
expect_status 0
cat > "$T/expected.txt" <<EXPECTED
Démarrage de l'analyse du dossier : $HOME/a
Appuyez sur Ctrl+C pour annuler.

[*] Analyse de one.txt...
[*] Hash SHA-256: $one
$NOKEY
[*] Fichier jugé SÛR.
Démarrage de l'analyse du fichier : $HOME/two.txt

[*] Analyse de two.txt...
[*] Hash SHA-256: $two
$NOKEY
[*] Fichier jugé SÛR.

Analyse terminée. 2 fichiers vérifiés.
$LOCAL_ONLY
✅ Aucune menace trouvée.
EXPECTED
expect_output "$T/expected.txt" "$OUT"

# Two --path, the second holding a threat: both scanned, one summary, status 0.
run scan --path "$HOME/two.txt" --path "$HOME/b"
expect_status 0
normalised_output > "$T/normalised.txt"
cat > "$T/expected.txt" <<EXPECTED
Démarrage de l'analyse du fichier : $HOME/two.txt
Appuyez sur Ctrl+C pour annuler.
Démarrage de l'analyse du dossier : $HOME/b

[*] Analyse de sample.com...
[*] Hash SHA-256: 275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f
[!] Menace détectée localement : EICAR Standard Test File
[!] Fichier jugé DANGEREUX (60 détections - EICAR Standard Test File).
[*] Fichier mis en quarantaine sous le nom: ID_sample.com.quarantine
Rapport généré: $DATA/reports/report_sample.com_TS.txt

Analyse terminée. 2 fichiers vérifiés.
$LOCAL_ONLY
⚠️ Des menaces ont été détectées !
EXPECTED
expect_output "$T/expected.txt" "$T/normalised.txt"
[ ! -e "$HOME/b/sample.com" ] || fail "the threat of the second --path is still in place"

# Mixed, in the order written; a missing target is told in its turn and gives status 1.
# The file remembered from the scan before is not analysed again, yet counted.
run scan "$HOME/two.txt" --path "$HOME/gone" "$HOME/a"
expect_status 1
cat > "$T/expected.txt" <<EXPECTED
Démarrage de l'analyse du fichier : $HOME/two.txt
Appuyez sur Ctrl+C pour annuler.
Erreur : Le chemin '$HOME/gone' n'existe pas.
Démarrage de l'analyse du dossier : $HOME/a

Analyse terminée. 2 fichiers vérifiés.
$LOCAL_ONLY
✅ Aucune menace trouvée.
EXPECTED
expect_output "$T/expected.txt" "$OUT"

# Nothing there at all: the error lines only, as for one missing path.
run scan "$HOME/gone" "$HOME/gone2"
expect_status 1
printf "Erreur : Le chemin '%s' n'existe pas.\nErreur : Le chemin '%s' n'existe pas.\n" \
    "$HOME/gone" "$HOME/gone2" > "$T/expected.txt"
expect_output "$T/expected.txt" "$OUT"

# Words after an action that takes no paths are refused as before.
run list "$HOME/a"
expect_status 2
grep -qx "korvane : erreur : arguments non reconnus : $HOME/a" "$ERR" || fail "list with a path"

# The three scans that met something are in the history, newest last, privately.
history="$DATA/.scan_history.jsonl"
[ "$(file_mode "$history")" = "600" ] || fail "history file mode"
python3 - "$history" "$HOME" <<'PY' || fail "history content"
import json, sys
entries = [json.loads(line) for line in open(sys.argv[1])]
home = sys.argv[2]
assert [e["targets"] for e in entries] == [
    [home + "/a", home + "/two.txt"],
    [home + "/two.txt", home + "/b"],
    [home + "/two.txt", home + "/gone", home + "/a"],
], entries
assert [(e["files"], e["threats"], e["stopped"]) for e in entries] == [
    (2, 0, False), (2, 1, False), (2, 0, False)], entries
assert all(e["started"] <= e["ended"] for e in entries)
PY
echo "ok"
