// netmibd: the card's SNMPv1 agent. Options: --root DIR (card root),
// --interface NAME (the interface whose address goes into traps, "eth0" on
// the card). No usage text; every failure ends with status 1.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "platform_linux/card_root.h"
#include "snmp/agent/snmp_agent.h"

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    if (!CardRootFromEnvironment())
        return 1;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            if (!CardRootSet(argv[++i]))
                return 1;
        } else if (strcmp(argv[i], "--interface") == 0 && i + 1 < argc && strlen(argv[i + 1]) < 16) {
            snmp_set_interface(argv[++i]);
        } else {
            return 1;
        }
    }

    if (snmp_ui_init() != 0) {
        printf("Error: failed to initialise MIB objects\n");
        return 1;
    }
    if (agentInit(hardware_func, nullptr, nullptr) != 0) {
        printf("An error occurred initialising the SNMP agent\n");
        return 1;
    }
    agentMain();
    return 1;
}
