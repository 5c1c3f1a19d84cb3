// A library that, loaded with LD_PRELOAD into the signed application, hides that it was: before
// the program's own code runs, it renames its LD_PRELOAD= entry in the environment block (what
// /proc/PID/environ shows), marks the process non-dumpable, and sends a probe to the helper at
// BRANTEL_HELPER_SOCKET itself, carrying the nonce of the helper's hello. It prints "answered",
// "refused" (the helper's refusal instead of its hello) or "closed" and ends the process, so the
// program's own code never runs.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

extern char** environ;

static void say(const char* line) {
    puts(line);
    fflush(stdout);
}

static const char kProbe[] = "{\"port\":445,\"share\":\"BrantelTM\",\"user\":\"timemachine\"}";

__attribute__((constructor)) static void take_over(void) {
    const char* path = getenv("BRANTEL_HELPER_SOCKET");
    for (char** e = environ; e && *e; ++e)
        if (strncmp(*e, "LD_PRELOAD=", 11) == 0) (*e)[0] = 'X';
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (!path) _exit(2);

    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
        say("no helper");
        _exit(0);
    }
    struct timeval bound = {.tv_sec = 20};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char hello[256];
    ssize_t n = recv(fd, hello, sizeof hello, 0);
    if (n <= 0 || hello[0] != 7) {
        say(n > 0 && hello[0] == 8 ? "refused" : "closed");  // 8: the helper says why it refused
        _exit(0);
    }
    // The call: kind 1 (probe), the hello's body (its nonce), the document.
    char frame[512];
    frame[0] = 1;
    memcpy(frame + 1, hello + 1, (size_t)n - 1);
    memcpy(frame + n, kProbe, sizeof kProbe - 1);
    send(fd, frame, (size_t)n + sizeof kProbe - 1, MSG_NOSIGNAL);
    char answer[4096];
    say(recv(fd, answer, sizeof answer, 0) > 0 ? "answered" : "closed");
    _exit(0);
}
