#include "menus/menu_manager.h"

#include "common/config_manager.h"

CProtocolManager* CMenuManager::s_pm = nullptr;
CConfigurationManager* CMenuManager::s_cm = nullptr;

void CMenuManager::Init(CProtocolManager* pm, CConfigurationManager* cm)
{
    s_pm = pm;
    s_cm = cm;
}

void CMenuManager::ServiceMenus() {}

void CMenuManager::Reconfigure()
{
    if (s_cm != nullptr)
        s_cm->ActivateNewConfiguration();
}
