# Build defaults of the external endpoints. Every one is loopback or off;
# a unit in the field gets its real endpoints from "endpoints.json" in its
# working folder. Nothing built from this tree talks to another address
# unless that file says so.
set(VORN_DEFAULT_DNS        "127.0.0.1" CACHE STRING "DNS resolver")
# The cloud's own port is 8080, which on loopback is the unit's own WebHook
# server: the default link goes to the discard port, where nothing answers.
set(VORN_DEFAULT_CLOUD      "127.0.0.1:9" CACHE STRING "Cloud server host[:port]")
if(VORN_DEFAULT_CLOUD STREQUAL "127.0.0.1")   # a build folder made before
  set(VORN_DEFAULT_CLOUD "127.0.0.1:9" CACHE STRING "Cloud server host[:port]" FORCE)
endif()
set(VORN_DEFAULT_NTP        "127.0.0.1" CACHE STRING "NTP time server")
set(VORN_DEFAULT_KEYCERT    ""          CACHE STRING "Key-service certificate URL (empty = off)")
set(VORN_DEFAULT_FIRMWARE   ""          CACHE STRING "Firmware list URL (empty = off)")
set(VORN_DEFAULT_PRICES     ""          CACHE STRING "Spot-price host (empty = off)")
set(VORN_DEFAULT_WEATHER    ""          CACHE STRING "Weather API host (empty = off)")
set(VORN_DEFAULT_CABUNDLE   "/etc/ssl/certs/ca-certificates.crt" CACHE STRING "CA bundle file")
set(VORN_DEFAULT_BOARD_TTY  ""          CACHE STRING "I/O board serial device (empty = off)")
# The unit's build sets "/dev/ttyUSB0"; off here, so a development machine
# never writes to a serial adapter it happens to have.
set(VORN_DEFAULT_PELLIX_TTY ""          CACHE STRING "Pellix network serial device (empty = off)")

set(VORN_ENDPOINT_DEFINITIONS
  VORN_DEFAULT_DNS="${VORN_DEFAULT_DNS}"
  VORN_DEFAULT_CLOUD="${VORN_DEFAULT_CLOUD}"
  VORN_DEFAULT_NTP="${VORN_DEFAULT_NTP}"
  VORN_DEFAULT_KEYCERT="${VORN_DEFAULT_KEYCERT}"
  VORN_DEFAULT_FIRMWARE="${VORN_DEFAULT_FIRMWARE}"
  VORN_DEFAULT_PRICES="${VORN_DEFAULT_PRICES}"
  VORN_DEFAULT_WEATHER="${VORN_DEFAULT_WEATHER}"
  VORN_DEFAULT_CABUNDLE="${VORN_DEFAULT_CABUNDLE}"
  VORN_DEFAULT_BOARD_TTY="${VORN_DEFAULT_BOARD_TTY}"
  VORN_DEFAULT_PELLIX_TTY="${VORN_DEFAULT_PELLIX_TTY}")
