#pragma once

// Every management-API record and the codec entry points, for code that needs several of them.
#include "Records/Account.h"
#include "Records/Envelopes.h"
#include "Records/JsonDecode.h"
#include "Records/Network.h"
#include "Records/Peers.h"
#include "Records/TeamNav.h"
