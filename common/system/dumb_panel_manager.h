// Pool of panel-logic objects (start-up form).
#pragma once

class CDumbPanelManager {
};
