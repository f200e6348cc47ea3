# Writes FILE's SHA-256 beside it, as FILE.sha256 in the form `sha256sum -c`
# reads: "<hex>  <name>".
#   cmake -DFILE=path/to/zib-selfcheck.exe -P cmake/write-sha256.cmake
file(SHA256 "${FILE}" digest)
get_filename_component(name "${FILE}" NAME)
file(WRITE "${FILE}.sha256" "${digest}  ${name}\n")
