#pragma once
// A test that runs only inside a child process that its parent test starts: it is registered only when
// the parent has set its variable, so ordinary runs neither list it nor report it as skipped.
//
//     CHILD_TEST_F(SuiteChild, Fixture, Name, "VARIABLE") { ... }
//
// The suite must differ from the fixture's own suites, whose tests have another fixture class.

#include <QtGlobal>
#include <gtest/gtest.h>

template <class TChild>
bool RegisterChildTest(const char* suite, const char* name, const char* variable, const char* file,
                       int line) {
    if (qEnvironmentVariableIsEmpty(variable))
        return false;
    ::testing::RegisterTest(suite, name, nullptr, nullptr, file, line,
                            []() -> TChild* { return new TChild; });
    return true;
}

#define CHILD_TEST_F(suite, fixture, name, variable)                                                         \
    class suite##_##name##_Child : public fixture {                                                          \
    public:                                                                                                  \
        void TestBody() override;                                                                            \
    };                                                                                                       \
    [[maybe_unused]] static const bool suite##_##name##_Registered =                                         \
        RegisterChildTest<suite##_##name##_Child>(#suite, #name, variable, __FILE__, __LINE__);              \
    void suite##_##name##_Child::TestBody()
