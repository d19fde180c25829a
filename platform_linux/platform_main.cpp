// Process entry of switchctl.
//   switchctl [--root DIR] [--allow-reboot] [--zire-offpoll-ms N] [--console-minute-ms N]
// --root DIR: the card root (wins over CARD_ROOT; default "/").
// --allow-reboot: the card's own start-up passes it, so that the reboot
// command may really restart the machine (only with the root "/").
// --zire-offpoll-ms N: development switch, Zirodo-Zire off polls every N ms
// (1..1000) instead of every second.
// --console-minute-ms N: development switch, a telnet console minute (its
// login time-out, the unit of its idle time-out) lasts N ms (1..60000).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/sc_main.h"
#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"

int main(int argc, char** argv)
{
    // Tests, make run and logs read the output live.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    if (!CardRootFromEnvironment())
        return 2;
    bool allowReboot = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            if (!CardRootSet(argv[++i]))
                return 2;
        } else if (strncmp(argv[i], "--root=", 7) == 0) {
            if (!CardRootSet(argv[i] + 7))
                return 2;
        } else if (strcmp(argv[i], "--zire-offpoll-ms") == 0 && i + 1 < argc) {
            ScSetZireOffPollMs(atoi(argv[++i]));
        } else if (strcmp(argv[i], "--console-minute-ms") == 0 && i + 1 < argc) {
            ScSetConsoleMinuteMs(atoi(argv[++i]));
        } else if (strcmp(argv[i], "--allow-reboot") == 0) {
            allowReboot = true;
        } else {
            return 2;
        }
    }
    CPlatformServices::SetProgramArgs(argc, argv);
    CPlatformServices::SetAllowReboot(allowReboot);

    InitSysConfigNotifyMgr(0, nullptr);
    main_task(nullptr);
}
