// Stands in for the page until the web UI bundle exists: shows that the bridge answers.
(function () {
  'use strict';
  const bridge = window.__TUNDRO__;
  const status = document.getElementById('status');
  if (new URLSearchParams(location.search).get('surface') === 'popover') {
    document.body.classList.add('popover');
  }
  if (!bridge) {
    status.textContent = 'No bridge: open this page in the app.';
    return;
  }
  bridge.invoke('state', {}).then(
    (view) => {
      status.textContent = view.account ? 'Signed in as ' + view.account.email : 'Not signed in';
    },
    (err) => { status.textContent = String(err); });
})();
