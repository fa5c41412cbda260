# `korvane gui PATH…` (what the menu entry runs with the files and folders a file manager
# hands it) passes the paths, made absolute, to the desktop helper after "gui"; the
# helper takes absolute paths only, and "monitor" alone. A stand-in helper records what
# it was given.
. "$(dirname "$0")/common.inc"

GUI_HELPER="$KORVANE_PREFIX/libexec/korvane/korvane-gui"
[ -x "$GUI_HELPER" ] || skip "the desktop helper is not installed"
command -v Xvfb >/dev/null && command -v xwininfo >/dev/null || skip "Xvfb or xwininfo missing"

for words in "gui relative" "gui / --path" "monitor /"; do
    set +e
    # shellcheck disable=SC2086
    "$GUI_HELPER" $words >"$OUT" 2>"$ERR" </dev/null
    STATUS=$?
    set -e
    expect_status 2
    grep -qx "Erreur : korvane-gui est lancé par korvane ; utilisez « korvane gui » ou « korvane monitor »." "$ERR" ||
        fail "helper refusal for '$words': $(cat "$ERR")"
done

# A copy of the installation (it is relocatable) whose helper only writes down its words.
cp -a "$KORVANE_PREFIX" "$T/prefix"
cat > "$T/prefix/libexec/korvane/korvane-gui" <<HELPER
#!/bin/sh
for word in "\$@"; do printf '%s\n' "\$word"; done > "$T/helper-words"
HELPER
start_display
mkdir -p "$HOME/Téléchargements" "$T/courant"
touch "$T/courant/facture.pdf"
cd "$T/courant"
set +e
"$T/prefix/bin/korvane" gui "$HOME/Téléchargements" facture.pdf ../courant/./facture.pdf \
    >"$OUT" 2>"$ERR" </dev/null
STATUS=$?
set -e
expect_status 0
printf 'gui\n%s\n%s\n%s\n' "$HOME/Téléchargements" "$T/courant/facture.pdf" "$T/courant/facture.pdf" \
    > "$T/expected.txt"
expect_output "$T/expected.txt" "$T/helper-words"

# Without paths, "gui" alone, as before.
"$T/prefix/bin/korvane" >"$OUT" 2>"$ERR" </dev/null
printf 'gui\n' > "$T/expected.txt"
expect_output "$T/expected.txt" "$T/helper-words"
echo "ok"
