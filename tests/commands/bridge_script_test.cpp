// The bridge script itself, run by Node.js in a stand-in of a host page: a window with the WebView2 host
// object (chrome.webview: postMessage and the 'message' event), its origin, its frame position and the
// crypto UUID source. Each case is a function of the harness below; a failed assertion ends node with a
// non-zero status and its message.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "commands/bridge_script.h"
#include "node_harness.h"
#include "platform/env.h"
#include "platform/process.h"

namespace {

// This must equal ORIGIN inside the harness. The script is generated for this origin, and
// inert_documents expects every other origin, including the same host over http and the opaque
// 'null', to leave the page untouched.
constexpr std::string_view kOrigin = "https://pond.test";

// The harness runs under Node.js. It reads the generated script from the file named by its first
// argument. load() gives each call a fresh vm context, so every document runs the script once with
// its own globals, posted messages and 'message' listeners. The keys of the cases object are the
// names that INSTANTIATE_TEST_SUITE_P lists below, so the two lists must change together.
constexpr std::string_view kHarness = R"JS(
'use strict';
const vm = require('vm');
const fs = require('fs');
const assert = require('assert');
const nodeCrypto = require('crypto');

const script = fs.readFileSync(process.argv[2], 'utf8');
const ORIGIN = 'https://pond.test';
const FRAMEWORK = { core: { invoke: function frameworkInvoke() {} }, event: {} };

// One document: a fresh global with the host object, the page's origin and its place among frames.
function load({ webview = true, origin = ORIGIN, framed = false } = {}) {
  const posted = [];
  const listeners = [];
  const win = {};
  win.window = win;
  win.top = framed ? { other: true } : win;
  win.location = { origin };
  win.crypto = { randomUUID: () => nodeCrypto.randomUUID() };
  win.__YIB_FRAMEWORK__ = FRAMEWORK;
  if (webview) {
    win.chrome = { webview: {
      postMessage(m) { posted.push(JSON.parse(JSON.stringify(m))); },
      addEventListener(type, f) { if (type === 'message') listeners.push(f); },
    } };
  }
  const ctx = vm.createContext(win);
  vm.runInContext(script, ctx);
  return {
    win, posted,
    run: (code) => vm.runInContext(code, ctx),
    // The host's PostWebMessageAsJson: the page's 'message' event with the parsed value as data.
    deliver: (data) => listeners.forEach((f) => f({ data })),
  };
}

// Whether a promise has settled after the microtasks queued so far have run.
async function state(p) {
  let s = 'pending';
  p.then(() => { s = 'resolved'; }, () => { s = 'rejected'; });
  await new Promise((r) => setImmediate(r));
  return s;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const cases = {
  // No WebView2 host object, a frame, or another origin: nothing is defined and the framework's object stays.
  inert_documents() {
    for (const opts of [{ webview: false }, { framed: true }, { origin: 'https://evil.test' },
                        { origin: 'http://pond.test' }, { origin: 'null' }]) {
      const d = load(opts);
      const what = JSON.stringify(opts);
      assert.strictEqual(d.win.__yibBridgeSession, undefined, what);
      assert.strictEqual(d.win.__yibHostReply, undefined, what);
      assert.strictEqual(d.win.__YIB_HOST__, undefined, what);
      assert.strictEqual(d.win.__YIB_FRAMEWORK__, FRAMEWORK, what);
      assert.deepStrictEqual(d.posted, [], what);
    }
  },

  // The globals, the request envelope and the id sequence of one document.
  async requests() {
    const d = load();
    const session = d.win.__yibBridgeSession;
    assert.match(session, UUID);
    assert.strictEqual(d.win.__YIB_HOST__, 'webview2');
    assert.deepStrictEqual(Object.keys(d.win.__YIB_FRAMEWORK__), ['core']);
    assert.deepStrictEqual(Object.keys(d.win.__YIB_FRAMEWORK__.core), ['invoke']);
    assert.strictEqual(typeof d.win.__yibHostReply, 'function');

    d.win.__YIB_FRAMEWORK__.core.invoke('yib_geom');
    d.win.__YIB_FRAMEWORK__.core.invoke('save_write', { json: '{}' });
    d.win.__YIB_FRAMEWORK__.core.invoke('yib_diag', null);
    assert.deepStrictEqual(d.posted, [
      { id: session + ':1', cmd: 'yib_geom', args: {} },
      { id: session + ':2', cmd: 'save_write', args: { json: '{}' } },
      { id: session + ':3', cmd: 'yib_diag', args: {} },
    ]);
  },

  // The session cannot be assigned, redefined or deleted by the page.
  session_is_fixed() {
    const d = load();
    const session = d.win.__yibBridgeSession;
    d.run("window.__yibBridgeSession = 'forged'");  // sloppy mode: ignored
    assert.throws(() => d.run("'use strict'; window.__yibBridgeSession = 'forged'"), /read.only|Cannot assign/);
    assert.throws(() => d.run("Object.defineProperty(window, '__yibBridgeSession', {value: 'forged'})"),
                  /redefine/);
    assert.strictEqual(d.run('delete window.__yibBridgeSession'), false);
    assert.strictEqual(d.win.__yibBridgeSession, session);
  },

  // Replies settle exactly the call they name; everything else is ignored.
  async replies() {
    const d = load();
    const invoke = d.win.__YIB_FRAMEWORK__.core.invoke;
    const first = invoke('a');
    const second = invoke('b');
    const third = invoke('c');
    const fourth = invoke('d');
    const [id1, id2, id3, id4] = d.posted.map((m) => m.id);

    // Nothing pending matches: no id, an empty id, an unknown id, another document's id, no data at all.
    d.deliver({ ok: true, result: 1 });
    d.deliver({ id: '', ok: true, result: 1 });
    d.deliver({ id: 'nobody:1', ok: true, result: 1 });
    d.deliver({ id: load().win.__yibBridgeSession + ':1', ok: true, result: 1 });
    d.deliver(undefined);
    d.deliver(null);
    d.deliver([id1]);
    for (const p of [first, second, third, fourth]) assert.strictEqual(await state(p), 'pending');

    d.deliver({ id: id2, ok: true, result: { v: 2 } });
    assert.deepStrictEqual(await second, { v: 2 });
    assert.strictEqual(await state(first), 'pending');

    d.deliver({ id: id1, ok: false, error: '' });
    await assert.rejects(first, { message: 'host error' });
    d.deliver({ id: id3, ok: 'true', error: 'ROLE_FORBIDDEN' });  // only the boolean true is a success
    await assert.rejects(third, { message: 'ROLE_FORBIDDEN' });
    // The host's other reply path calls the global directly.
    d.run('window.__yibHostReply(' + JSON.stringify({ id: id4, ok: true }) + ')');
    assert.strictEqual(await fourth, undefined);

  },

  // Every document draws its own session and counts its calls from 1.
  documents_are_separate() {
    const a = load();
    const b = load();
    assert.notStrictEqual(a.win.__yibBridgeSession, b.win.__yibBridgeSession);
    a.win.__YIB_FRAMEWORK__.core.invoke('x');
    a.win.__YIB_FRAMEWORK__.core.invoke('x');
    b.win.__YIB_FRAMEWORK__.core.invoke('x');
    assert.strictEqual(a.posted[1].id, a.win.__yibBridgeSession + ':2');
    assert.strictEqual(b.posted[0].id, b.win.__yibBridgeSession + ':1');
  },

  // A message the channel cannot carry rejects the call and leaves nothing pending behind.
  async unpostable_arguments() {
    const d = load();
    d.win.chrome.webview.postMessage = () => { throw new Error('DataCloneError'); };
    await assert.rejects(d.win.__YIB_FRAMEWORK__.core.invoke('x', { f() {} }), { message: 'DataCloneError' });
  },
};

)JS";

// The parameter is the name of one harness case. Each case gets its own Node run, so one failing
// assertion does not hide the results of the other cases.
class BridgeScript : public ::testing::TestWithParam<const char*> {};

// Inside the harness, state() waits one setImmediate turn before it reads a promise. By then the
// microtasks queued so far have run, so a 'pending' result means no delivered message settled that
// call.
TEST_P(BridgeScript, RunsInAStandInPage) {
  // When find_node finds no Node.js, the test is skipped instead of failing. Machines without Node
  // therefore still pass the suite.
  const auto node = node_harness::find_node();
  if (!node) GTEST_SKIP() << "node (Node.js) is not on PATH: the bridge script is not run";
  // The script is generated here for kOrigin. The harness text and the case name go along with it,
  // so a change to either side is tested against the other.
  const node_harness::NodeRun run =
      node_harness::run_case(*node, "bridge-script", commands::bridge_script(kOrigin), kHarness, GetParam());
  // A failed assertion in node gives a non-zero status, and the output carries node's message, so
  // the printed output shows which assert failed.
  EXPECT_EQ(run.status, 0) << run.output;
}

// The name generator turns each case name into the test's name. The names must therefore stay
// letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Cases, BridgeScript,
                         ::testing::Values("inert_documents", "requests", "session_is_fixed", "replies",
                                           "documents_are_separate", "unpostable_arguments"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
