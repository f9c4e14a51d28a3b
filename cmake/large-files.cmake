# 64-bit file sizes, positions, inode numbers and times for every Linux program, on every
# architecture. On 32-bit Linux glibc's off_t, ino_t and time_t default to 32 bits, and then open
# refuses a file of 2 GiB or more, fstat a file dated after 2038, and readdir an entry whose
# position does not fit (ext4 and NFS give 64-bit positions): each one a file silently left out of
# the join. On 64-bit Linux the types are 64 bits already and the defines change nothing.
# The POSIX layer asserts the sizes at compile time (src/posix/posix.h).
if(NOT WIN32)
    add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()
