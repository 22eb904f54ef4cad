// Saves a whole document without making the editor wait, one request at a time: two saves in
// flight could reach the server in either order and leave the older document on disk. While one
// is on its way, later saves fold into one that sends the newest document after it.
// send(doc) returns a promise that settles when the server has answered.
export function orderedSaver(send) {
  let inFlight = false;
  let next = null;
  let idle = Promise.resolve();
  let markIdle = () => {};

  function sendNow(doc) {
    inFlight = true;
    Promise.resolve()
      .then(() => send(doc))
      .catch((err) => console.error('save failed', err))
      .finally(() => {
        inFlight = false;
        const waiting = next;
        next = null;
        if (waiting !== null) sendNow(waiting);
        else markIdle();
      });
  }

  function save(doc) {
    if (inFlight) {
      next = doc;
      return;
    }
    idle = new Promise((resolve) => { markIdle = resolve; });
    sendNow(doc);
  }

  // saved() resolves once every save made so far has been answered, so a reload never overtakes one.
  return { save, saved: () => idle };
}
