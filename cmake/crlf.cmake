# Copies the text file IN to OUT with CR LF line ends, for the Windows zip:
#   cmake -DIN=README.md -DOUT=README.txt -P cmake/crlf.cmake
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
