// thread_tracer PID: attaches as a tracer to one thread of the process PID other than its main
// one (as a debugger attached to a pool thread of the application would be), prints
// "tracing TID" and keeps that thread traced, letting it run on, until the thread ends or this
// program is ended (which detaches it).
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>

// A thread of `pid` other than its main one; 0 when it has none.
static pid_t other_thread(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
    DIR* dir = opendir(path);
    if (!dir) return 0;
    pid_t found = 0;
    for (struct dirent* e; !found && (e = readdir(dir));) {
        const pid_t tid = (pid_t)atoi(e->d_name);
        if (tid > 0 && tid != pid) found = tid;
    }
    closedir(dir);
    return found;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: thread_tracer PID\n");
        return 2;
    }
    const pid_t tid = other_thread((pid_t)atoi(argv[1]));
    if (!tid) {
        fprintf(stderr, "thread_tracer: process %s has no thread but its main one\n", argv[1]);
        return 1;
    }
    if (ptrace(PTRACE_SEIZE, tid, NULL, NULL) != 0) {
        fprintf(stderr, "thread_tracer: PTRACE_SEIZE %d: %s\n", (int)tid, strerror(errno));
        return 1;
    }
    printf("tracing %d\n", (int)tid);
    fflush(stdout);
    for (;;) {
        int status = 0;
        if (waitpid(tid, &status, __WALL) < 0) return errno == ECHILD ? 0 : 1;
        if (WIFEXITED(status) || WIFSIGNALED(status)) return 0;
        if (!WIFSTOPPED(status)) continue;
        // A group stop is only listened to; any other stop passes its signal on.
        if ((status >> 16) == PTRACE_EVENT_STOP)
            ptrace(PTRACE_LISTEN, tid, NULL, NULL);
        else
            ptrace(PTRACE_CONT, tid, NULL, (void*)(long)WSTOPSIG(status));
    }
}
