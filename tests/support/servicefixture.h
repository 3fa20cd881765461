#pragma once

#include "app/screens/appservices.h"
#include "core/serviceclient.h"
#include "fakeservice.h"
#include "scriptedtokenstore.h"
#include "temppreferences.h"

// What a test of anything that talks to the service needs: its own preferences, the fake
// service, a credential store it scripts, and a client of that service.
struct ServiceFixture {
    TempPreferences prefs;
    FakeService service;
    ScriptedTokenStore tokens{prefs.store()};
    rovuder::ServiceClient client;

    // limit: how long a request may move nothing; tests of that shorten it.
    explicit ServiceFixture(std::chrono::milliseconds limit = rovuder::ServiceClient::defaultInactivityLimit)
        : client({service.baseUrl(), service.caFile(), limit}, &tokens)
    {
        // Every run of the screens asks once; a test of the gate answers otherwise.
        service.on("/api/check-version", jsonReply(200, R"({"success":"1"})"));
    }

    // The whole program's start-up makes its own client and connectivity probes from the
    // environment (test builds only): from now on they reach this service.
    void serveTheProgram() const
    {
        qputenv("ROVUDER_TEST_SERVICE_URL", service.baseUrl().toString().toUtf8());
        qputenv("ROVUDER_TEST_SERVICE_CA", service.caFile().toUtf8());
        qputenv("ROVUDER_TEST_PROBE_TARGETS", "127.0.0.1:" + QByteArray::number(service.baseUrl().port()));
    }
    ~ServiceFixture()
    {
        for (const char *name : {"ROVUDER_TEST_SERVICE_URL", "ROVUDER_TEST_SERVICE_CA", "ROVUDER_TEST_PROBE_TARGETS"})
            qunsetenv(name);
    }

    // For a QmlHarness: these preferences and this client; picker: a test's stand-in, or none
    // for the platform's.
    rovuder::AppServices services(rovuder::ImagePicker *picker = nullptr)
    {
        return {prefs.store(), &client, nullptr, picker};
    }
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

    // What a QmlHarness of this test uses: the fixture's preferences and client, and picker.
    rovuder::AppServices services() { return fixture->services(picker); }

    std::unique_ptr<ServiceFixture> fixture;
    rovuder::ImagePicker *picker = nullptr;
    FakeService *service = nullptr;
    ScriptedTokenStore *tokens = nullptr;
    rovuder::ServiceClient *client = nullptr;
    TempPreferences *prefs = nullptr;
};
