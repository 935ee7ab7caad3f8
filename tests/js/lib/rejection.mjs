// The error a promise is rejected with; a promise that settles fine fails the
// test ("expected " + what).
import assert from "node:assert/strict";

export async function rejection(promise, what = "a rejection") {
  try {
    await promise;
  } catch (e) {
    return e;
  }
  assert.fail("expected " + what);
}
