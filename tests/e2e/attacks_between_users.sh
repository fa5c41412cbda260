# Another user of the machine tries to turn the program against its user: a directory
# swapped for a link to the user's folder while a bait is analysed, files of theirs in
# a shared group folder, backup names planted in a sticky folder, a directory of theirs
# that the user's file goes back into, a set-user-ID program planted at a restore's name,
# and a link swapped into the middle of a restore's path. The program runs as a real
# ordinary user throughout.
. "$(dirname "$0")/common.inc"

[ "$(id -u)" -eq 0 ] || skip "creating throw-away users needs root"
command -v useradd >/dev/null && command -v runuser >/dev/null || skip "useradd or runuser missing"
[ -x /usr/bin/python3 ] || skip "python3 is needed to swap directories atomically"

victim="kv-victim-$$"
hostile="kv-hostile-$$"
group="kv-share-$$"
hostile_pid=""
remove_users() {
    [ -z "$hostile_pid" ] || kill "$hostile_pid" 2>/dev/null || true
    pkill -KILL -u "$hostile" 2>/dev/null || true
    pkill -KILL -u "$victim" 2>/dev/null || true
    rm -rf "$SHARED"
    userdel "$victim" 2>/dev/null || true
    userdel "$hostile" 2>/dev/null || true
    groupdel "$group" 2>/dev/null || true
    cleanup
}
trap remove_users EXIT
groupadd "$group" || skip "groupadd failed"
useradd --no-create-home -G "$group" -s /bin/sh "$victim" || skip "useradd failed"
useradd --no-create-home -G "$group" -s /bin/sh "$hostile" || skip "useradd failed"

# Everything the two users reach: a copy of the installed program (its installation is
# relocatable), the victim's home, and a shared folder standing for /tmp.
SHARED=$(mktemp -d /tmp/korvane-users-XXXXXX)
chmod 0755 "$SHARED"
cp -a "$KORVANE_PREFIX" "$SHARED/prefix"
chmod -R a+rX "$SHARED/prefix"
VHOME="$SHARED/home"
mkdir -p "$VHOME/Documents"
printf 'my thesis\n' > "$VHOME/Documents/thesis.pdf"
chown -R "$victim:$victim" "$VHOME"
chmod 0755 "$VHOME"
STICKY="$SHARED/tmp"
mkdir "$STICKY"
chmod 1777 "$STICKY"

as_victim() {
    set +e
    runuser -u "$victim" -- env -i HOME="$VHOME" PATH="$T/bin:/usr/bin:/bin" LANG=C.UTF-8 \
        "$SHARED/prefix/bin/korvane" "$@" >"$OUT" 2>"$ERR" </dev/null
    STATUS=$?
    set -e
}
as_hostile() { runuser -u "$hostile" -- "$@"; }
chmod 0755 "$T" "$T/bin"
: > "$NOTIFY_LOG"
chmod 0666 "$NOTIFY_LOG"
VDATA="$VHOME/.local/share/korvane"

# 1. The bait's directory and a link to the victim's Documents are exchanged over and
# over while the victim scans the bait: whatever the path names when it is looked at,
# the victim's own thesis is never moved, and the bait (not the victim's) stays too.
X="$STICKY/x"
as_hostile mkdir "$X" "$X/d"
as_hostile sh -c "{ printf '%s' '$EICAR'; head -c 20000000 /dev/zero; } > '$X/d/thesis.pdf'"
as_hostile ln -s "$VHOME/Documents" "$X/l"
setpriv --reuid="$hostile" --regid="$hostile" --init-groups /usr/bin/python3 -c '
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
d, l = (os.fsencode(p) for p in sys.argv[1:3])
while True:
    libc.renameat2(-100, d, -100, l, 2)  # RENAME_EXCHANGE
' "$X/d" "$X/l" </dev/null >/dev/null 2>&1 &
hostile_pid=$!
for _ in $(seq 1 40); do
    as_victim scan --path "$X/d/thesis.pdf"
    [ "$(cat "$VHOME/Documents/thesis.pdf" 2>/dev/null)" = "my thesis" ] \
        || fail "the victim's thesis was moved: $(cat "$OUT")"
    [ "$(file_mode "$VHOME/Documents/thesis.pdf")" = 644 ] || fail "the victim's thesis changed mode"
done
kill "$hostile_pid" 2>/dev/null || fail "the swapping loop died early"; wait "$hostile_pid" 2>/dev/null || true; hostile_pid=""
as_victim list
grep -q "thesis" "$OUT" && fail "something was quarantined from the swapped path: $(cat "$OUT")"

# 2. A shared group folder: the hostile user's own test files are judged threats but
# stay with their owner, and the report says the threat was not neutralised.
GROUPDIR="$SHARED/group"
mkdir "$GROUPDIR"
chown "$hostile:$group" "$GROUPDIR"
chmod 2775 "$GROUPDIR"
as_hostile sh -c "printf '%s' '$EICAR' > '$GROUPDIR/eicar.com'; printf 'notes\n' > '$GROUPDIR/eicar_test_notes.txt'; chmod 664 '$GROUPDIR'/*"
as_victim scan --path "$GROUPDIR"
expect_status 0
grep -q "^⚠️ Des menaces ont été détectées !$" "$OUT" || fail "threats not told: $(cat "$OUT")"
grep -q "^\[!\] ATTENTION : Échec de la mise en quarantaine de $GROUPDIR/eicar.com : $GROUPDIR/eicar.com: le fichier appartient à un autre utilisateur$" "$OUT" \
    || fail "no refusal line: $(cat "$OUT")"
[ -f "$GROUPDIR/eicar.com" ] && [ -f "$GROUPDIR/eicar_test_notes.txt" ] || fail "the hostile user's files vanished"
[ "$(file_mode "$GROUPDIR/eicar.com")" = 664 ] || fail "the hostile user's file changed mode"
grep -l "Menace non neutralisée" "$VDATA"/reports/report_eicar.com_*.txt >/dev/null || fail "the report claims a neutralised threat"
as_victim list
[ "$(ls "$VDATA/quarantine")" = "metadata.json" ] || fail "the quarantine holds unrecorded files: $(ls "$VDATA/quarantine")"

# 3. A restore over an existing file in a sticky folder, with the backup names of the
# coming seconds planted (and kept writable) by the hostile user: the victim's private
# file is never copied into one of them.
runuser -u "$victim" -- sh -c "printf '%s' '$EICAR' > '$STICKY/report.com'"
as_victim scan --path "$STICKY/report.com"
id=$(names_in "$VDATA/quarantine" '_report\.com\.quarantine$') || fail "not quarantined (status $STATUS): $(cat "$OUT" "$ERR")"
runuser -u "$victim" -- sh -c "umask 077; printf 'VICTIM SECRET' > '$STICKY/report.com'"
now=$(date +%s)
for t in $(seq "$now" $((now + 20))); do
    as_hostile sh -c "touch '$STICKY/report.com.bak_$t'; chmod 666 '$STICKY/report.com.bak_$t'"
done
as_victim restore --file "$id"
for t in $(seq "$now" $((now + 20))); do
    if grep -q "VICTIM SECRET" "$STICKY/report.com.bak_$t" 2>/dev/null; then
        owner=$(stat -c %U "$STICKY/report.com.bak_$t")
        [ "$owner" = "$victim" ] || fail "the secret went into a planted file owned by $owner"
    fi
done
[ "$(cat "$STICKY/report.com")" = "VICTIM SECRET" ] || [ "$STATUS" -eq 0 ] || fail "lost the file in place"

# 4. The victim's own file, quarantined from a directory of the hostile user's that
# everyone may write into, goes back there: the folder is held by its descriptor.
H="$STICKY/h"
as_hostile mkdir "$H"
as_hostile chmod 0777 "$H"
runuser -u "$victim" -- sh -c "printf '%s' '$EICAR' > '$H/mine.com'"
as_victim scan --path "$H/mine.com"
id=$(names_in "$VDATA/quarantine" '_mine\.com\.quarantine$') || fail "own file in a foreign folder not quarantined (status $STATUS): $(cat "$OUT" "$ERR")"
as_victim restore --file "$id"
expect_status 0
[ "$(cat "$OUT")" = "Fichier restauré avec succès vers : $H/mine.com" ] || fail "not restored: $(cat "$OUT")"
[ "$(stat -c %U "$H/mine.com")" = "$victim" ] && [ "$(cat "$H/mine.com")" = "$EICAR" ] \
    || fail "the restored file is not the victim's"
[ ! -e "$VDATA/quarantine/$id" ] || fail "the quarantined file is still there"
rm -f "$H/mine.com"

# still_quarantined ID: the file is still in the quarantine at mode 000 and listed.
still_quarantined() {
    [ -e "$VDATA/quarantine/$1" ] || fail "the quarantined file $1 is gone"
    [ "$(file_mode "$VDATA/quarantine/$1")" = 0 ] || fail "the quarantined file $1 is no longer locked"
    as_victim list
    grep -qF "$1 " "$OUT" || fail "the record of $1 is gone: $(cat "$OUT")"
}

# 5. The victim's file in a shared folder is quarantined; the hostile user puts a
# set-user-ID program of theirs at the freed name. The restore neither copies it aside
# (a copy of the victim's with the set-user-ID bit would run as the victim for anyone)
# nor replaces it.
runuser -u "$victim" -- sh -c "printf '%s' '$EICAR' > '$STICKY/tool'"
as_victim scan --path "$STICKY/tool"
id=$(names_in "$VDATA/quarantine" '_tool\.quarantine$') || fail "tool not quarantined (status $STATUS): $(cat "$OUT" "$ERR")"
as_hostile cp /usr/bin/id "$STICKY/tool"
as_hostile chmod 4755 "$STICKY/tool"
as_victim restore --file "$id"
expect_status 1
grep -q "^Erreur lors de la restauration: le fichier $STICKY/tool appartient à un autre utilisateur$" "$OUT" \
    || fail "no refusal: $(cat "$OUT")"
setid=$(find "$SHARED" -path "$SHARED/prefix" -prune -o -user "$victim" -perm /6000 -print)
[ -z "$setid" ] || fail "the victim now owns a set-ID program: $setid"
[ -z "$(find "$STICKY" -maxdepth 1 -name 'tool.bak_*')" ] || fail "the planted program was copied aside"
[ "$(stat -c '%U %a' "$STICKY/tool")" = "$hostile 4755" ] && cmp -s /usr/bin/id "$STICKY/tool" \
    || fail "the planted program was changed"
still_quarantined "$id"

# 6. The victim's project in a folder that everyone may write is quarantined; the
# hostile user renames the project away and puts a link to the victim's autostart folder
# in its place. In a folder of the hostile user's, or in the victim's own, the restore
# never writes through the link, and says how to restore elsewhere.
runuser -u "$victim" -- sh -c "mkdir -p '$VHOME/.config/autostart' && printf 'mine\n' > '$VHOME/.config/autostart/tool.desktop'"
as_hostile mkdir "$STICKY/team"
mkdir "$STICKY/pub"
chown "$victim:$victim" "$STICKY/pub"
chmod 0777 "$STICKY/team" "$STICKY/pub"
for folder in team pub; do
    P="$STICKY/$folder/proj"
    runuser -u "$victim" -- sh -c "mkdir '$P' && printf '%s' '$EICAR' > '$P/tool.desktop'"
    as_victim scan --path "$P/tool.desktop"
    id=$(names_in "$VDATA/quarantine" '_tool\.desktop\.quarantine$') || fail "tool.desktop not quarantined (status $STATUS): $(cat "$OUT" "$ERR")"
    as_hostile mv "$P" "$STICKY/$folder/old"
    as_hostile ln -s "$VHOME/.config/autostart" "$P"
    as_victim restore --file "$id"
    expect_status 1
    grep -qx "Erreur lors de la restauration: le lien symbolique $P appartient à un autre utilisateur" "$OUT" \
        || fail "no refusal in $folder: $(cat "$OUT")"
    grep -qx "Vous pouvez restaurer le fichier ailleurs avec : korvane restore --file $id --to DOSSIER" "$OUT" \
        || fail "no way out in $folder: $(cat "$OUT")"
    [ "$(ls -A "$VHOME/.config/autostart")" = "tool.desktop" ] && [ "$(cat "$VHOME/.config/autostart/tool.desktop")" = "mine" ] \
        || fail "the restore wrote into the victim's autostart folder: $(ls -A "$VHOME/.config/autostart")"
    still_quarantined "$id"
    rm -f "$VDATA/quarantine/$id"
done
echo "ok"
