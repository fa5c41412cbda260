# The command line's refusals: usage errors (status 2, on stderr), refused actions
# (status 1) and the help text.
. "$(dirname "$0")/common.inc"

for words in "frobnicate" "list --bogus" "restore --file" "scan extra words"; do
    # shellcheck disable=SC2086
    run $words
    expect_status 2
    [ ! -s "$OUT" ] || fail "'$words' printed on stdout"
    head -n1 "$ERR" | grep -q '^usage : korvane' || fail "'$words' gave no usage: $(cat "$ERR")"
done
# Even a refused command line leaves the data directory and metadata in place.
[ "$(cat "$DATA/quarantine/metadata.json")" = "{}" ] || fail "metadata not created"

run --help
expect_status 0
grep -q "Korvane - Antivirus léger" "$OUT" || fail "help lacks the description"
grep -q "Action à effectuer (par défaut: gui)" "$OUT" || fail "help lacks the action text"
grep -q "ID du fichier à restaurer (pour l'action 'restore')" "$OUT" || fail "help lacks --file"

run restore
expect_status 1
[ "$(cat "$OUT")" = "Erreur : Vous devez spécifier l'ID du fichier avec --file pour la restauration." ] || fail "restore without --file"
run restore --file ""
expect_status 1

run restore --file "../../etc/1_nothing.quarantine"
expect_status 1
[ "$(cat "$OUT")" = "Erreur : Fichier '1_nothing.quarantine' introuvable dans les métadonnées de quarantaine." ] || fail "unknown ID: $(cat "$OUT")"

run scan --path "$T/missing"
expect_status 1
[ "$(cat "$OUT")" = "Erreur : Le chemin '$T/missing' n'existe pas." ] || fail "missing path"

run list --path /nowhere
expect_status 0
[ "$(cat "$OUT")" = "La quarantaine est vide." ] || fail "empty list"

# Without a display the window actions refuse in French, without a crash.
for action in gui dashboard app ""; do
    # shellcheck disable=SC2086
    run $action
    expect_status 1
    grep -q "^Erreur : " "$ERR" || fail "'$action' without display: $(cat "$ERR")"
done

# A file where the data directory's "quarantine" must be ends the start with status 1.
rm -rf "$DATA/quarantine" && touch "$DATA/quarantine"
run list
expect_status 1
[ -s "$ERR" ] || fail "no reason given for the failed start"
echo "ok"
