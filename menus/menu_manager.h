// The maintenance menus (start-up form): the reconfigure command is the one
// operation the main loop relies on.
#pragma once

class CProtocolManager;
class CConfigurationManager;

class CMenuManager {
public:
    static void Init(CProtocolManager* pm, CConfigurationManager* cm);
    static void ServiceMenus();
    static void Reconfigure();

private:
    static CProtocolManager* s_pm;
    static CConfigurationManager* s_cm;
};
