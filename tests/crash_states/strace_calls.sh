# The strace options both recorders use: every call that can change a file or a directory, and the
# ones that open and close them; -s larger than a chunk file, so each write's bytes are in the log.
strace_calls=open,openat,creat,close,dup,dup2,dup3,write,pwrite64,writev,pwritev,pwritev2,lseek
strace_calls+=,ftruncate,truncate,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,rmdir
strace_calls+=,mkdir,mkdirat,link,linkat,symlink,symlinkat
strace_options=(-f -qq -s 65536 -xx -e "trace=$strace_calls")
