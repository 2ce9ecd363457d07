#ifndef NEVRA_TESTS_SUPPORT_WINDOWWAITS_H
#define NEVRA_TESTS_SUPPORT_WINDOWWAITS_H

#include <QtTest>

#include "testutils.h"

// Waits for windows, stretched by the run's time factor like every deadline: Qt's own defaults
// (five seconds) are overrun on a loaded machine. Use these where Qt's forms would take their
// default time limit.
namespace NevraTest {

constexpr int WINDOW_WAIT_MS = 5000;

template <typename Window>
bool WaitExposed(Window* window, int ms = WINDOW_WAIT_MS)
{
    return QTest::qWaitForWindowExposed(window, Scaled(ms));
}

}  // namespace NevraTest

#define NEVRA_TRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, NevraTest::Scaled(NevraTest::WINDOW_WAIT_MS))
#define NEVRA_TRY_VERIFY2(expr, message) \
    QTRY_VERIFY2_WITH_TIMEOUT(expr, message, NevraTest::Scaled(NevraTest::WINDOW_WAIT_MS))
#define NEVRA_TRY_COMPARE(expr, expected) \
    QTRY_COMPARE_WITH_TIMEOUT(expr, expected, NevraTest::Scaled(NevraTest::WINDOW_WAIT_MS))

#endif  // NEVRA_TESTS_SUPPORT_WINDOWWAITS_H
