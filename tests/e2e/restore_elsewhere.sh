# Restoring as an ordinary user beside a team: the user's file quarantined from the
# team's folder (another member's, mode 2775) goes back into it; when a member's file has
# taken its name, the refusal says how to restore it elsewhere, and
# `restore --file ID --to DOSSIER` puts it into a folder of the user's choice under its
# own name, by the same rules as at its own place.
. "$(dirname "$0")/common.inc"

[ "$(id -u)" -eq 0 ] || skip "creating throw-away users needs root"
command -v useradd >/dev/null && command -v setpriv >/dev/null || skip "useradd or setpriv missing"

user="kv-ruser-$$"
member="kv-rmember-$$"
team="kv-rteam-$$"
SHARED=""
remove_users() {
    [ -z "$SHARED" ] || rm -rf "$SHARED"
    userdel "$user" 2>/dev/null || true
    userdel "$member" 2>/dev/null || true
    groupdel "$team" 2>/dev/null || true
    cleanup
}
trap remove_users EXIT
groupadd "$team" || skip "groupadd failed"
useradd --no-create-home -U -G "$team" -s /bin/sh "$user" || skip "useradd failed"
useradd --no-create-home -U -G "$team" -s /bin/sh "$member" || skip "useradd failed"

# What the two users reach: a copy of the installed program (its installation is
# relocatable), the user's private home and the team's folder, which the member owns.
SHARED=$(mktemp -d /tmp/korvane-restore-XXXXXX)
chmod 0755 "$SHARED"
cp -a "$KORVANE_PREFIX" "$SHARED/prefix"
chmod -R a+rX "$SHARED/prefix"
UHOME="$SHARED/home"
mkdir -m 0700 "$UHOME"
chown "$user:$user" "$UHOME"
UDATA="$UHOME/.local/share/korvane"
TEAMDIR="$SHARED/projet"
mkdir "$TEAMDIR"
chown "$member:$team" "$TEAMDIR"
chmod 2775 "$TEAMDIR"
chmod 0755 "$T" "$T/bin"
: > "$NOTIFY_LOG"
chmod 0666 "$NOTIFY_LOG"

as_user() {
    set +e
    setpriv --reuid="$user" --regid="$user" --init-groups \
        env -i HOME="$UHOME" PATH="$T/bin:/usr/bin:/bin" LANG=C.UTF-8 \
        "$SHARED/prefix/bin/korvane" "$@" >"$OUT" 2>"$ERR" </dev/null
    STATUS=$?
    set -e
}
as_user_sh() { setpriv --reuid="$user" --regid="$user" --init-groups sh -c "$1"; }
as_member_sh() { setpriv --reuid="$member" --regid="$member" --init-groups sh -c "$1"; }

# quarantined NAME: the user's own test file NAME in the team's folder, scanned away;
# sets `id`.
quarantined() {
    as_user_sh "printf '%s' '$EICAR' > '$TEAMDIR/$1' && chmod 640 '$TEAMDIR/$1'"
    as_user scan --path "$TEAMDIR/$1"
    expect_status 0
    [ ! -e "$TEAMDIR/$1" ] || fail "$1 stayed in the team's folder: $(cat "$OUT")"
    id=$(names_in "$UDATA/quarantine" "_${1//./\\.}\\.quarantine\$") || fail "$1 not quarantined: $(cat "$OUT" "$ERR")"
}

# expect_lines LINE...: the program printed exactly these lines.
expect_lines() {
    printf '%s\n' "$@" >"$T/expected.txt"
    expect_output "$T/expected.txt" "$OUT"
}

# 1. Back into the team's folder, as the user's own file with its own mode.
quarantined plan.com
as_user restore --file "$id"
expect_status 0
expect_lines "Fichier restauré avec succès vers : $TEAMDIR/plan.com"
[ "$(stat -c '%U %a' "$TEAMDIR/plan.com")" = "$user 640" ] || fail "restored as $(stat -c '%U %a' "$TEAMDIR/plan.com")"
[ "$(cat "$TEAMDIR/plan.com")" = "$EICAR" ] || fail "restored content"

# 2. A member's file takes the freed name: it is neither copied nor replaced, and the
# refusal names the way out.
quarantined rapport.com
as_member_sh "printf 'le mien\n' > '$TEAMDIR/rapport.com' && chmod 664 '$TEAMDIR/rapport.com'"
way_out="Vous pouvez restaurer le fichier ailleurs avec : korvane restore --file $id --to DOSSIER"
as_user restore --file "$id"
expect_status 1
expect_lines "Erreur lors de la restauration: le fichier $TEAMDIR/rapport.com appartient à un autre utilisateur" "$way_out"
[ "$(stat -c '%U %a' "$TEAMDIR/rapport.com")" = "$member 664" ] && [ "$(cat "$TEAMDIR/rapport.com")" = "le mien" ] ||
    fail "the member's file was changed"
[ -z "$(find "$TEAMDIR" -name 'rapport.com.bak_*')" ] || fail "the member's file was copied aside"

# 3. Elsewhere: a folder that is not there is not made; one where someone else's file
# has the name refuses alike.
RECUP="$UHOME/Récupérés"
as_user restore --file "$id" --to "$RECUP"
expect_status 1
expect_lines "Erreur lors de la restauration: $RECUP: Aucun fichier ou dossier de ce nom" "$way_out"
[ ! -e "$RECUP" ] || fail "the missing folder was made"
DROP="$SHARED/depot"
mkdir -m 1777 "$DROP"
as_member_sh "printf 'le mien\n' > '$DROP/rapport.com'"
as_user restore --file "$id" --to "$DROP"
expect_status 1
expect_lines "Erreur lors de la restauration: le fichier $DROP/rapport.com appartient à un autre utilisateur" "$way_out"
[ "$(cat "$DROP/rapport.com")" = "le mien" ] && [ "$(find "$DROP" -mindepth 1 | wc -l)" -eq 1 ] ||
    fail "the other folder changed: $(ls -A "$DROP")"
[ "$(file_mode "$UDATA/quarantine/$id")" = 0 ] || fail "the quarantined file is no longer locked"

# 4. Into a folder of the user's, under the file's own name; a file of theirs there is
# copied aside first.
as_user_sh "mkdir '$RECUP' && printf 'ancien\n' > '$RECUP/rapport.com'"
as_user restore --file "$id" --to "$RECUP"
expect_status 0
backup=$(names_in "$RECUP" '^rapport\.com\.bak_[0-9]+$') || fail "no backup: $(ls -A "$RECUP")"
expect_lines "[*] Sauvegarde créée : $RECUP/$backup" "Fichier restauré avec succès vers : $RECUP/rapport.com"
[ "$(stat -c '%U %a' "$RECUP/rapport.com")" = "$user 640" ] && [ "$(cat "$RECUP/rapport.com")" = "$EICAR" ] ||
    fail "restored as $(stat -c '%U %a' "$RECUP/rapport.com")"
[ "$(cat "$RECUP/$backup")" = "ancien" ] || fail "the backup holds $(cat "$RECUP/$backup")"
[ "$(cat "$TEAMDIR/rapport.com")" = "le mien" ] || fail "the member's file changed"
as_user list
expect_lines "La quarantaine est vide."

# 5. The completion offers folders after --to, and no files.
completion="$KORVANE_PREFIX/share/bash-completion/completions/korvane"
if [ -r /usr/share/bash-completion/bash_completion ] && [ -r "$completion" ]; then
    as_user_sh "printf 'x\n' > '$UHOME/Rapport.txt'"
    # shellcheck disable=SC2016
    words=$(bash -c '
        . /usr/share/bash-completion/bash_completion
        . "$1"
        shift
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        _korvane
        printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" korvane restore --file "$id" --to "$UHOME/R")
    [ "$words" = "$RECUP" ] || fail "--to completes to '$words'"
fi
echo "ok"
