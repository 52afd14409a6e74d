// The framework's page scripts (the page API bundle and the updater's page script), run by Node.js in a
// stand-in document of a framework window: the pages reach the program's commands through the global API
// object, and its `core.invoke` goes to the framework's internal object.

#include <gtest/gtest.h>

#include <string>

#include "node_harness.h"
#include "platform/framework.h"

namespace {

// Node.js script that the test runs. It reads the scripts file named by argv[2], splits it at each
// "\n//--\n" line and keeps the first two pieces as the bundle and the updater script, so the C++
// side must join them in that order with that separator. page() builds a fresh vm context whose
// global object is its own window. Unless internals is false, it also gives that window an
// internal object whose invoke records each [cmd, args] pair and answers 'sent'. The test
// parameter passed to run_case names an entry of cases.
constexpr std::string_view kHarness = R"JS(
'use strict';
const vm = require('vm');
const fs = require('fs');
const assert = require('assert');
const script = fs.readFileSync(process.argv[2], 'utf8');
const [bundle, updater] = script.split('\n//--\n');

function page({ internals = true } = {}) {
  const calls = [];
  const win = {};
  win.window = win;
  if (internals) win.__YIB_FRAMEWORK_INTERNALS__ = { invoke(cmd, args) { calls.push([cmd, args]); return 'sent'; } };
  const ctx = vm.createContext(win);
  return { win, calls, run: (code) => vm.runInContext(code, ctx) };
}

const cases = {
  // The bundle defines the global API object; core.invoke goes to the internal object, {} for no arguments.
  api_object() {
    const p = page();
    p.run(bundle);
    const g = p.win.__YIB_FRAMEWORK__;
    assert.strictEqual(typeof g.core.invoke, 'function');
    for (const k of ['event', 'window', 'path', 'app', 'menu', 'tray', 'image', 'webview']) assert.ok(g[k], k);
    assert.strictEqual(g.core.invoke('yib_diag', { json: '{}' }), 'sent');
    g.core.invoke('yib_geom');
    // Objects made inside the document belong to its own realm: compared as JSON.
    assert.strictEqual(JSON.stringify(p.calls), JSON.stringify([['yib_diag', { json: '{}' }], ['yib_geom', {}]]));
  },
  // The updater's script adds its check to the object, and does nothing in a document without it.
  updater() {
    const bare = page();
    bare.run(updater);
    assert.strictEqual(bare.win.__YIB_FRAMEWORK__, undefined);
    const p = page();
    p.run(bundle);
    p.run(updater);
    p.win.__YIB_FRAMEWORK__.updater.check();
    assert.strictEqual(JSON.stringify(p.calls), JSON.stringify([['plugin:updater|check', {}]]));
  },
};
)JS";

// Parameterised by the name of one entry of the harness's cases object.
class FrameworkPageScripts : public ::testing::TestWithParam<const char*> {};

TEST_P(FrameworkPageScripts, RunInAStandInDocument) {
  const auto node = node_harness::find_node();
  // Without Node.js each case is skipped, not failed.
  if (!node) GTEST_SKIP() << "node (Node.js) is not on PATH: the page scripts are not run";
  namespace fw = platform::framework;
  // Bundle first, updater second, matching the harness's destructuring; the updater case also
  // needs the bundle's object to exist before the updater script runs.
  const std::string scripts = fw::page_api_bundle_script() + "\n//--\n" + fw::updater_page_script();
  const node_harness::NodeRun run = node_harness::run_case(*node, "framework-page", scripts, kHarness, GetParam());
  // A failed assert in the harness gives a non-zero exit status, and run.output is printed with
  // the failure.
  EXPECT_EQ(run.status, 0) << run.output;
}

// The name generator returns the parameter itself, so the instances are named after the cases;
// both names hold only letters and underscores, as test names require.
INSTANTIATE_TEST_SUITE_P(Cases, FrameworkPageScripts, ::testing::Values("api_object", "updater"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
