#pragma once

#include "core/serviceclient.h"
#include "fakeservice.h"
#include "scriptedtokenstore.h"
#include "temppreferences.h"

// What a test of anything that talks to the service needs: its own preferences, the fake
// service, a credential store it scripts, and a client of that service installed as the shared one.
struct ServiceFixture {
    TempPreferences prefs;
    FakeService service;
    ScriptedTokenStore tokens;
    rovuder::ServiceClient client;

    // limit: how long a request may move nothing; tests of that shorten it.
    explicit ServiceFixture(std::chrono::milliseconds limit = rovuder::ServiceClient::defaultInactivityLimit)
        : client({service.baseUrl(), service.caFile(), limit}, &tokens)
    {
        rovuder::ServiceClient::setShared(&client);
    }
    ~ServiceFixture() { rovuder::ServiceClient::setShared(nullptr); }
};

#include <QObject>
#include <QTest>

#include <memory>

// Base of the test classes that need a fresh ServiceFixture for every test function: their
// init() calls startService(), their cleanup() stopService().
class ServiceTest : public QObject
{
protected:
    void startService(std::chrono::milliseconds limit = rovuder::ServiceClient::defaultInactivityLimit)
    {
        fixture = std::make_unique<ServiceFixture>(limit);
        service = &fixture->service;
        tokens = &fixture->tokens;
        client = &fixture->client;
        prefs = &fixture->prefs;
        QVERIFY2(service->isValid(), "the fake service could not start (openssl?)");
    }
    void stopService()
    {
        service = nullptr;
        tokens = nullptr;
        client = nullptr;
        prefs = nullptr;
        fixture.reset();
    }

    std::unique_ptr<ServiceFixture> fixture;
    FakeService *service = nullptr;
    ScriptedTokenStore *tokens = nullptr;
    rovuder::ServiceClient *client = nullptr;
    TempPreferences *prefs = nullptr;
};
