# Screenshots that show what their names say: distinct_shot PNG... fails the script (through its
# own `fail`) when a picture shows the same pixels as a screenshot the script took before it under
# another name: one of the two captures did not show the state its name promises. Pictures are
# compared by their pixels (ImageMagick's signature), not their file bytes; the signatures of a
# run are kept in $work/shots.sigs.
distinct_shot() {
  local png name sig earlier
  for png in "$@"; do
    name="$(basename "$png" .png)"
    sig="$(identify -format '%#\n' "$png" 2>/dev/null | head -1)"
    [ -n "$sig" ] || fail "screenshot $name does not decode"
    earlier="$(awk -v s="$sig" -v n="$name" '$2 == s && $1 != n { print $1; exit }' \
      "${work:?}/shots.sigs" 2>/dev/null || true)"
    [ -z "$earlier" ] || fail "screenshot $name is the same picture as $earlier"
    echo "$name $sig" >>"$work/shots.sigs"
  done
}
# commonest_colour PNG [CONVERT-OPTION...]: the colour (#RRGGBB) most pixels of the picture have,
# after the options (a crop, say). The whole histogram is read to its end: a reader that stops at
# the first line would end the sort before it finished writing, which pipefail takes for a failure.
commonest_colour() {
  local png="$1"
  shift
  convert "$png" "$@" -alpha off -depth 8 -format %c histogram:info:- | sort -rn | sed -n 1p \
    | grep -o '#[0-9A-Fa-f]\{6\}'
}
# dark_ground PNG: the picture's most common colour (its ground) is a dark one, as a window drawn
# in the dark appearance has; a light ground says the window kept the light one.
dark_ground() {
  local ground level
  ground="$(commonest_colour "$1")"
  level=$(( (16#${ground:1:2} + 16#${ground:3:2} + 16#${ground:5:2}) / 3 ))
  [ "$level" -le 64 ] || fail "screenshot $(basename "$1" .png) stands on $ground, not a dark ground"
}
# dark_window PNG WINDOW: the part of the screen picture PNG under WINDOW stands on a dark ground.
dark_window() {
  eval "$(xdotool getwindowgeometry --shell "$2")"
  convert "$1" -crop "${WIDTH}x${HEIGHT}+$X+$Y" +repage "$work/$(basename "$1")"
  dark_ground "$work/$(basename "$1")"
}
# dark_twin NAME [WINDOW]: the screen again once the desktop has turned dark, as
# $shots/NAME-dark.png, then light again; with WINDOW, that window stands on a dark ground in it.
# The application follows the portal's scheme within half a second.
dark_twin() {
  portal_scheme dark; sleep 0.7
  import -window root "${shots:?}/$1-dark.png"; distinct_shot "$shots/$1-dark.png"
  portal_scheme light; sleep 0.7
  if [ -n "${2:-}" ]; then
    dark_window "$shots/$1-dark.png" "$2"
    echo "screenshot $1-dark: ok (its window on a dark ground)"
  else
    echo "screenshot $1-dark: ok"
  fi
}
# dark_alert WINDOW NAME TEXT...: the screen again once the desktop has turned dark, as
# $shots/NAME-dark.png, the application's WINDOW (an alert, a menu, a popover) on a dark ground with
# each TEXT read back; then light again.
dark_alert() {
  local w="$1" name="$2-dark"
  shift 2
  portal_scheme dark
  sleep 0.7
  import -window root "${shots:?}/$name.png"
  distinct_shot "$shots/$name.png"
  import -window "$w" "$work/$name.png"
  dark_ground "$work/$name.png"
  shot_reads "$work/$name.png" "$work" "$@"
  portal_scheme light
  sleep 0.7
  echo "screenshot $name: ok ($*)"
}
