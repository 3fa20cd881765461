#pragma once

#include "fakeservice.h"
#include "scriptedtokenstore.h"
#include "serviceclient.h"
#include "temppreferences.h"

// What a test of anything that talks to the service needs: its own preferences, the fake
// service, a credential store it scripts, and a client of that service installed as the shared one.
struct ServiceFixture {
    TempPreferences prefs;
    FakeService service;
    ScriptedTokenStore tokens;
    rovuder::ServiceClient client{{service.baseUrl(), service.caFile()}, &tokens};

    ServiceFixture() { rovuder::ServiceClient::setShared(&client); }
    ~ServiceFixture() { rovuder::ServiceClient::setShared(nullptr); }
};
