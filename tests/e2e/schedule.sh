#!/bin/bash
# `korvane schedule`: shown, set and switched off; usage errors; the user systemd road
# (through a systemctl that records what it is asked, with the units checked by
# systemd-analyze where it is installed) and the road without it, where the console
# monitor makes up at its start a scan that fell due while nothing ran.
. "$(dirname "$0")/common.inc"
trap stop_all EXIT

# A systemctl that finds no user manager, as in a session without systemd.
cat >"$T/bin/systemctl" <<'EOF'
#!/bin/sh
exit 1
EOF
chmod +x "$T/bin/systemctl"

run schedule
expect_status 0
printf 'Aucune analyse planifiée.\n' >"$T/expected"
expect_output "$T/expected" "$OUT"

# Each refusal: exit status 2, the usage on the error stream, nothing saved.
while IFS='|' read -r words message; do
    # shellcheck disable=SC2086
    run schedule $words
    expect_status 2
    [ ! -s "$OUT" ] || fail "$words: printed on stdout: $(cat "$OUT")"
    grep -qxF "korvane schedule : erreur : $message" "$ERR" || fail "$words: $(cat "$ERR")"
done <<'CASES'
--daily 24:00|heure invalide : « 24:00 » (attendu HH:MM, de 00:00 à 23:59)
--daily|argument --daily : une heure est attendue
--weekly jeudy 03:00|jour invalide : « jeudy » (choisir parmi lundi, mardi, mercredi, jeudi, vendredi, samedi, dimanche)
--weekly lundi|argument --weekly : un jour et une heure sont attendus
--daily 03:00 --off|un seul de --daily, --weekly et --off à la fois
--path /tmp|argument --path : seulement avec --daily ou --weekly
--hourly|argument non reconnu : --hourly
CASES
[ ! -e "$DATA/schedule.json" ] || fail "a refused command saved a schedule"

run schedule --daily 03:00 --path /nowhere
expect_status 1
printf "Erreur : Le dossier '/nowhere' n'existe pas.\n" >"$T/expected"
expect_output "$T/expected" "$OUT"

# Without the user's systemd: the monitor runs it.
mkdir -p "$HOME/Téléchargements" "$HOME/a b%c"
run schedule --weekly Lundi 7:05 --path "$HOME/Téléchargements" --path "$HOME/a b%c"
expect_status 0
cat >"$T/expected" <<EOF
Analyse planifiée : chaque lundi à 07:05 — dossiers : $HOME/Téléchargements, $HOME/a b%c
[*] systemd de l'utilisateur injoignable : l'analyse sera lancée par la surveillance (korvane monitor, ou la fenêtre avec la surveillance active) à l'heure prévue.
EOF
expect_output "$T/expected" "$OUT"
[ "$(file_mode "$DATA/schedule.json")" = 600 ] || fail "schedule.json mode $(file_mode "$DATA/schedule.json")"
[ ! -e "$HOME/.config/systemd" ] || fail "units written without systemd"
run schedule
expect_status 0
cat >"$T/expected" <<EOF
Analyse planifiée : chaque lundi à 07:05 — dossiers : $HOME/Téléchargements, $HOME/a b%c
[*] Lancée par la surveillance (korvane monitor, ou la fenêtre avec la surveillance active) à l'heure prévue.
EOF
expect_output "$T/expected" "$OUT"

# With it: the units, the timer enabled; switched off, disabled and removed.
cat >"$T/bin/systemctl" <<EOF
#!/bin/sh
echo "\$*" >>"$T/systemctl.log"
EOF
run schedule --daily 03:00 --path "$HOME/a b%c"
expect_status 0
units="$HOME/.config/systemd/user"
cat >"$T/expected" <<EOF
Analyse planifiée : chaque jour à 03:00 — dossiers : $HOME/a b%c
[*] Minuteur systemd de l'utilisateur activé : korvane-scan.timer (unités dans $units).
EOF
expect_output "$T/expected" "$OUT"
printf '%s\n' "--user show-environment" "--user daemon-reload" \
    "--user enable --now korvane-scan.timer" >"$T/expected"
expect_output "$T/expected" "$T/systemctl.log"
grep -qxF "ExecStart=\"$KORVANE_PREFIX/bin/korvane\" scan --path \"$HOME/a b%%c\"" \
    "$units/korvane-scan.service" || fail "ExecStart: $(cat "$units/korvane-scan.service")"
grep -qx 'OnCalendar=\*-\*-\* 03:00:00' "$units/korvane-scan.timer" || fail "OnCalendar: $(cat "$units/korvane-scan.timer")"
grep -qx 'Persistent=true' "$units/korvane-scan.timer" || fail "not persistent"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify "$units/korvane-scan.timer" "$units/korvane-scan.service" \
        || fail "systemd-analyze refuses the units"
else
    echo "systemd-analyze is not installed: the units are not verified"
fi
rm "$T/systemctl.log"
run schedule --off
expect_status 0
printf 'Aucune analyse planifiée.\n' >"$T/expected"
expect_output "$T/expected" "$OUT"
printf '%s\n' "--user show-environment" "--user disable --now korvane-scan.timer" \
    "--user daemon-reload" >"$T/expected"
expect_output "$T/expected" "$T/systemctl.log"
[ ! -e "$units/korvane-scan.timer" ] && [ ! -e "$units/korvane-scan.service" ] \
    || fail "units left: $(ls -A "$units")"

# A scan due while nothing ran: the monitor makes it up once at its start. The schedule
# was set two days ago for a time of day that has passed since.
cat >"$T/bin/systemctl" <<'EOF'
#!/bin/sh
exit 1
EOF
set_at=$(($(date +%s) - 2 * 86400))
cat >"$DATA/schedule.json" <<EOF
{"frequency": "daily", "weekday": 1, "hour": 0, "minute": 0,
 "folders": ["$HOME/a b%c"], "set_at": $set_at, "run_by": "monitor"}
EOF
chmod 600 "$DATA/schedule.json"
printf '%s' "$EICAR" >"$HOME/a b%c/eicar.com"
"$KORVANE" monitor >"$T/monitor.out" 2>&1 &
pid=$!
pids+=("$pid")
wait_for grep -qxF "[*] Analyse planifiée terminée : 1 fichier vérifié, 1 menace détectée." \
    "$T/monitor.out" || fail "no scheduled scan: $(cat "$T/monitor.out")"
grep -qxF "[*] Analyse planifiée : démarrage ($HOME/a b%c)." "$T/monitor.out" || fail "no start line: $(cat "$T/monitor.out")"
[ ! -e "$HOME/a b%c/eicar.com" ] || fail "the threat is still in place"
kill -TERM "$pid"
set +e; wait "$pid"; STATUS=$?; set -e
[ "$STATUS" -eq 0 ] || fail "monitor exit status $STATUS"
grep -q '"last_run"' "$DATA/.schedule_state.json" || fail "no run recorded"
grep -qF "$HOME/a b%c" "$DATA/.scan_history.jsonl" || fail "not in the history: $(cat "$DATA/.scan_history.jsonl")"

# Started again the same day, it has nothing to make up.
"$KORVANE" monitor >"$T/monitor2.out" 2>&1 &
pid=$!
pids+=("$pid")
wait_for grep -qF "Surveillance active sur : $HOME" "$T/monitor2.out" || fail "monitor did not start: $(cat "$T/monitor2.out")"
kill -TERM "$pid"
set +e; wait "$pid"; set -e
if grep -qF "Analyse planifiée" "$T/monitor2.out"; then fail "scanned again: $(cat "$T/monitor2.out")"; fi
echo "ok"
