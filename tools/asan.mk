# R_MAKEVARS_USER for `make check-asan`: both packages built with
# AddressSanitizer and UndefinedBehaviorSanitizer (R itself is unchanged).
SAN = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
CFLAGS = -g -O1 $(SAN)
CXXFLAGS = -g -O1 $(SAN)
CXX17FLAGS = -g -O1 $(SAN)
LDFLAGS = $(SAN)
