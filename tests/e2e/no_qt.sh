# The console program never loads the window toolkit (nor libcurl before a lookup).
. "$(dirname "$0")/common.inc"

if readelf -d "$KORVANE" | grep -E 'NEEDED.*(Qt|curl)'; then fail "korvane links Qt or libcurl"; fi
printf 'x' > "$HOME/f.txt"
for words in "list" "scan --path $HOME/f.txt" "restore --file nothing"; do
    # shellcheck disable=SC2086
    LD_DEBUG=files "$KORVANE" $words > /dev/null 2> "$T/ld.txt" || true
    if grep -E 'file=[^ ]*(libQt|libcurl)' "$T/ld.txt"; then fail "'$words' loaded Qt or libcurl"; fi
done
echo "ok"
