# The command line's refusals: usage errors (status 2, on stderr), refused actions
# (status 1) and the help text.
. "$(dirname "$0")/common.inc"

# Each kind of refusal the parser can give: its French line after the two usage lines,
# nothing on stdout, status 2. Words are separated by "|" so that one can be empty.
CHOICES="'monitor', 'list', 'restore', 'delete', 'scan', 'gui', 'dashboard', 'app'"
while IFS='#' read -r words expected; do
    IFS='|' read -r -a argv <<<"$words"
    run "${argv[@]}"
    expect_status 2
    [ ! -s "$OUT" ] || fail "'$words' printed on stdout"
    {
        echo "usage : korvane [-h] [--file FICHIER] [--path CHEMIN] [--to DOSSIER] [--allow]"
        echo "               [{monitor,list,restore,delete,scan,gui,dashboard,app}] [CHEMIN ...]"
        echo "korvane : erreur : $expected"
    } >"$T/expected.txt"
    expect_output "$T/expected.txt" "$ERR"
done <<TABLE
frobnicate#argument action : choix invalide : 'frobnicate' (choisir parmi $CHOICES)
--|--zzz#argument action : choix invalide : '--zzz' (choisir parmi $CHOICES)
list|--zzz#arguments non reconnus : --zzz
--zzz=1#arguments non reconnus : --zzz=1
-x#arguments non reconnus : -x
list|extra#arguments non reconnus : extra
restore|extra|words#arguments non reconnus : extra words
list|list#arguments non reconnus : list
delete|--file|x|$T#arguments non reconnus : $T
restore|--file|x|--allow|--to|$T|more#arguments non reconnus : more
list|--allow#argument --allow : seulement avec l'action 'restore'
scan|--allow|$T#argument --allow : seulement avec l'action 'restore'
restore|--file#argument --file : une valeur est attendue
--path#argument --path : une valeur est attendue
restore|--file|x|--to#argument --to : une valeur est attendue
restore|--file|x|--to=#argument --to : une valeur est attendue
scan|--to|$T#argument --to : seulement avec l'action 'restore'
--to|$T|list#argument --to : seulement avec l'action 'restore'
--to|$T#argument --to : seulement avec l'action 'restore'
TABLE

# What the command line echoes back is escaped like every other line.
run "$(printf 'scan\033]0;pwned\a')"
expect_status 2
tail -n1 "$ERR" | grep -qxF "korvane : erreur : argument action : choix invalide : 'scan\x1b]0;pwned\x07' (choisir parmi $CHOICES)" ||
    fail "escaped echo: $(cat -A "$ERR")"

# Even a refused command line leaves the data directory and metadata in place.
[ "$(cat "$DATA/quarantine/metadata.json")" = "{}" ] || fail "metadata not created"

run --help
expect_status 0
grep -q "Korvane - Antivirus léger" "$OUT" || fail "help lacks the description"
grep -q "Action à effectuer (par défaut: gui)" "$OUT" || fail "help lacks the action text"
grep -q "ID du fichier à restaurer (pour l'action 'restore')" "$OUT" || fail "help lacks --file"
# No English placeholder: the values are named in French.
grep -q -- "--file FICHIER" "$OUT" || fail "help lacks the FICHIER placeholder"
grep -q -- "--path CHEMIN" "$OUT" || fail "help lacks the CHEMIN placeholder"
grep -q -- "--to DOSSIER  *Dossier où restaurer le fichier" "$OUT" || fail "help lacks --to"
grep -q "^Analyses planifiées : korvane schedule --help$" "$OUT" || fail "help does not point to the schedule"
! grep -qE "\b(TEXT|TEXTE|FILE|PATH|REQUIRED)\b" "$OUT" || fail "English or generic placeholder: $(cat "$OUT")"

run restore
expect_status 1
[ "$(cat "$OUT")" = "Erreur : Vous devez spécifier l'ID du fichier avec --file pour la restauration." ] || fail "restore without --file"
REFUSAL="Erreur : Vous devez spécifier l'ID du fichier avec --file pour la restauration."
for words in 'restore|--file|' 'restore|--file=' '--file=|restore' 'restore|--file=|--path|x'; do
    IFS='|' read -r -a argv <<<"$words"
    [ "${words: -1}" = "|" ] && argv+=("")
    run "${argv[@]}"
    expect_status 1
    [ "$(cat "$OUT")" = "$REFUSAL" ] || fail "empty --file in '$words': $(cat "$OUT" "$ERR")"
done

# A repeated --file keeps its last value; every --path is scanned, in turn.
run restore --file first.quarantine --file last.quarantine
expect_status 1
[ "$(cat "$OUT")" = "Erreur : Fichier 'last.quarantine' introuvable dans les métadonnées de quarantaine." ] || fail "repeated --file: $(cat "$OUT" "$ERR")"
run scan --path "$T/first" --path "$T/last"
expect_status 1
[ "$(cat "$OUT")" = "Erreur : Le chemin '$T/first' n'existe pas.
Erreur : Le chemin '$T/last' n'existe pas." ] || fail "repeated --path: $(cat "$OUT" "$ERR")"

run restore --file "../../etc/1_nothing.quarantine"
expect_status 1
[ "$(cat "$OUT")" = "Erreur : Fichier '1_nothing.quarantine' introuvable dans les métadonnées de quarantaine." ] || fail "unknown ID: $(cat "$OUT")"

run scan --path "$T/missing"
expect_status 1
[ "$(cat "$OUT")" = "Erreur : Le chemin '$T/missing' n'existe pas." ] || fail "missing path"

run list --path /nowhere
expect_status 0
[ "$(cat "$OUT")" = "La quarantaine est vide." ] || fail "empty list"

# Without a display the window actions refuse in French, without a crash: neither a
# named Qt platform nor display variables that lead nowhere make a display.
NO_DISPLAY="Erreur : aucun affichage graphique disponible (DISPLAY non défini ou inaccessible). L'interface graphique ne peut pas démarrer."
mkdir -m 0700 "$T/runtime"
n=$(unused_display)
for setting in "" "QT_QPA_PLATFORM=xcb" "QT_QPA_PLATFORM=wayland" "DISPLAY=:$n" \
    "WAYLAND_DISPLAY=wayland-9 XDG_RUNTIME_DIR=$T/runtime"; do
    for action in gui dashboard app ""; do
        set +e
        # shellcheck disable=SC2086
        env $setting "$KORVANE" $action >"$OUT" 2>"$ERR" </dev/null
        STATUS=$?
        set -e
        expect_status 1
        [ "$(cat "$ERR")" = "$NO_DISPLAY" ] || fail "'$setting $action': $(cat "$ERR")"
    done
done

# A file where the data directory's "quarantine" must be ends the start with status 1.
rm -rf "$DATA/quarantine" && touch "$DATA/quarantine"
run list
expect_status 1
[ -s "$ERR" ] || fail "no reason given for the failed start"
echo "ok"
