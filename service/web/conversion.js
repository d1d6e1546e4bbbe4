// SPDX-License-Identifier: GPL-3.0-or-later
// The conversion page: a click on OkCmd writes the private form of the link in text1 into
// text2 before the click returns.
(function () {
  'use strict';
  // "tnurl://" followed by the link's UTF-8 bytes in base64url without padding, so the
  // result can follow "&url=" in an address as it is.
  function convert(link) {
    var bytes = new TextEncoder().encode(link);
    var binary = '';
    for (var i = 0; i < bytes.length; i++) binary += String.fromCharCode(bytes[i]);
    return 'tnurl://' + btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }
  document.getElementById('OkCmd').addEventListener('click', function () {
    document.getElementById('text2').value = convert(document.getElementById('text1').value);
  });
})();
