# `list` pads its columns by characters: names with accents and emoji line up, a long ID
# is printed whole, and missing fields read "Inconnu" / "Inconnue".
. "$(dirname "$0")/common.inc"

run list
expect_status 0
cat > "$DATA/quarantine/metadata.json" <<'JSON'
{
    "1765781234_0a1b2c3d_r\u00e9sum\u00e9.pdf.quarantine": {
        "original_path": "/home/u/r\u00e9sum\u00e9.pdf",
        "original_name": "r\u00e9sum\u00e9.pdf",
        "original_mode": "0o644",
        "quarantined_at": "2026-12-15T07:01:02.123456"
    },
    "x\ud83d\ude00.quarantine": {
        "original_path": "/tmp/x\ud83d\ude00"
    }
}
JSON
run list
expect_status 0
{
    printf '%-45s | %-40s | Date\n' "ID (Nom en quarantaine)" "Fichier original"
    printf '%110s\n' '' | tr ' ' '-'
    printf '1765781234_0a1b2c3d_résumé.pdf.quarantine     | résumé.pdf                               | 2026-12-15T07:01:02.123456\n'
    printf 'x😀.quarantine                                 | Inconnu                                  | Inconnue\n'
} > "$T/expected.txt"
expect_output "$T/expected.txt" "$OUT"
[ "$(head -n1 "$OUT" | wc -c)" -eq 96 ] || fail "header is not 95 characters"

# A damaged metadata file: warning, a copy aside, then an empty quarantine.
echo '{ broken' > "$DATA/quarantine/metadata.json"
run list
expect_status 0
head -n1 "$OUT" | grep -q '^\[!\] Avertissement : Métadonnées de quarantaine corrompues ou illisibles (' || fail "no warning: $(cat "$OUT")"
tail -n1 "$OUT" | grep -q '^La quarantaine est vide\.$' || fail "not empty after reset"
names_in "$DATA/quarantine" '^metadata\.json\.corrupted_[0-9]*$' >/dev/null || fail "no copy aside"
[ "$(cat "$DATA/quarantine/metadata.json")" = "{}" ] || fail "not reset"
echo "ok"
