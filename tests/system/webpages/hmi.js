// Operator page: a session of the web HMI server's JSON interface, the values of every element
// with a data-address kept live by long poll, and a write form. The browser does the HTTP login.
(function () {
  'use strict';

  // MD5 of a text of single-byte characters, as 32 lowercase hexadecimal digits.
  function md5(text) {
    var s = [7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21];
    var k = [];
    for (var i = 0; i < 64; i++) k[i] = Math.floor(Math.abs(Math.sin(i + 1)) * 4294967296) | 0;
    var bytes = [];
    for (i = 0; i < text.length; i++) bytes.push(text.charCodeAt(i) & 255);
    var bits = bytes.length * 8;
    bytes.push(0x80);
    while (bytes.length % 64 !== 56) bytes.push(0);
    for (i = 0; i < 8; i++) bytes.push(i < 4 ? (bits >>> (8 * i)) & 255 : 0);
    var h = [0x67452301, 0xefcdab89 | 0, 0x98badcfe | 0, 0x10325476];
    for (var at = 0; at < bytes.length; at += 64) {
      var w = [];
      for (i = 0; i < 16; i++)
        w[i] = bytes[at + 4 * i] | bytes[at + 4 * i + 1] << 8 | bytes[at + 4 * i + 2] << 16 | bytes[at + 4 * i + 3] << 24;
      var a = h[0], b = h[1], c = h[2], d = h[3];
      for (i = 0; i < 64; i++) {
        var f, g;
        if (i < 16) { f = (b & c) | (~b & d); g = i; }
        else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
        else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
        else { f = c ^ (b | ~d); g = (7 * i) % 16; }
        var t = d;
        d = c;
        c = b;
        var x = (a + f + k[i] + w[g]) | 0;
        b = (b + ((x << s[(i >> 4) * 4 + i % 4]) | (x >>> (32 - s[(i >> 4) * 4 + i % 4])))) | 0;
        a = t;
      }
      h[0] = (h[0] + a) | 0; h[1] = (h[1] + b) | 0; h[2] = (h[2] + c) | 0; h[3] = (h[3] + d) | 0;
    }
    var out = '';
    for (i = 0; i < 16; i++) out += ('0' + ((h[i >> 2] >>> (8 * (i % 4))) & 255).toString(16)).slice(-2);
    return out;
  }

  function modPow(base, exp, mod) {
    var r = 1n;
    base %= mod;
    while (exp > 0n) {
      if (exp & 1n) r = r * base % mod;
      base = base * base % mod;
      exp >>= 1n;
    }
    return r;
  }

  // PKCS#1 v1.5 encryption with the server's public key, as hexadecimal.
  function rsaEncrypt(text, modulusHex, exponentHex) {
    var n = BigInt('0x' + modulusHex), e = BigInt('0x' + exponentHex);
    var size = Math.ceil(modulusHex.replace(/^0+/, '').length / 2);
    var pad = size - 3 - text.length, random = new Uint8Array(pad), hex = '0002';
    crypto.getRandomValues(random);
    for (var i = 0; i < pad; i++) hex += ('0' + (random[i] % 255 + 1).toString(16)).slice(-2);
    hex += '00';
    for (i = 0; i < text.length; i++) hex += ('0' + text.charCodeAt(i).toString(16)).slice(-2);
    var c = modPow(BigInt('0x' + hex), e, n).toString(16);
    while (c.length < 2 * size) c = '0' + c;
    return c;
  }

  var session = null;

  function header() {
    session.cnonce += 1;
    return 'sessionid="' + session.id + '", cnonce="' + session.cnonce + '", digest="' +
      md5(session.id + ':' + session.key + ':' + session.cnonce) + '"';
  }

  function call(method, body) {
    var headers = { 'Content-Type': 'application/x-www-form-urlencoded' };
    if (session) headers['X-TarVI'] = header();
    return fetch('/tarVI/?' + method, { method: 'POST', headers: headers, body: body || '', cache: 'no-store' })
      .then(function (r) { return r.json(); });
  }

  function state(text) { document.getElementById('state').textContent = text; }

  function show(address, value) {
    var cells = document.querySelectorAll('[data-address="' + address + '"]');
    for (var i = 0; i < cells.length; i++) cells[i].textContent = String(value);
  }

  // A session the server no longer knows (ended after the inactivity time-out, or by a restart
  // of the server) is not the end: the page logs in again and goes on showing live values.
  var SESSION_GONE = { 451: true, 454: true, 466: true };

  function reconnect(why) {
    state('reconnecting: ' + why);
    session = null;
    setTimeout(connect, 1000);
  }

  function poll() {
    call('publish', '').then(function (answer) {
      (answer.result || []).forEach(function (n) { if (n.address !== undefined) show(n.address, n.value); });
      if (answer.error && SESSION_GONE[answer.error]) return reconnect('session ' + answer.error);
      if (answer.error) throw new Error('publish: ' + answer.error);
      poll();
    }).catch(function (e) { reconnect(e.message); });
  }

  function connect() {
    var key = '';
    var random = new Uint8Array(16);
    crypto.getRandomValues(random);
    random.forEach(function (b) { key += ('0' + b.toString(16)).slice(-2); });
    call('info').then(function (info) {
      var cipher = rsaEncrypt(key, info.encryptionmodulus, info.encryptionexponent);
      return call('createsession', 'timeout=20&cipher=' + cipher);
    }).then(function (created) {
      if (!created.sessionid) throw new Error('createsession: ' + created.error);
      session = { id: created.sessionid, key: key, cnonce: 0 };
      return call('createsubscription');
    }).then(function (sub) {
      var cells = document.querySelectorAll('[data-address]'), seen = {}, body = 'subscriptionid=' + sub.subscriptionid;
      for (var i = 0; i < cells.length; i++) {
        var a = cells[i].getAttribute('data-address');
        if (!seen[a]) body += '&address[]=' + encodeURIComponent(a);
        seen[a] = true;
      }
      return call('subscribedata', body);
    }).then(function () {
      state('live');
      poll();
    }).catch(function (e) { reconnect(e.message); });
  }

  function start() {
    connect();
    document.getElementById('write').addEventListener('click', function () {
      var address = document.getElementById('write-address').value;
      var value = document.getElementById('write-value').value;
      call('write', 'address[]=' + encodeURIComponent(address) + '&value[]=' + encodeURIComponent(value))
        .then(function (answer) {
          var r = (answer.result || [answer])[0];
          document.getElementById('write-result').textContent = r.error ? 'refused ' + r.error : 'written';
        });
    });
  }

  window.addEventListener('DOMContentLoaded', start);
})();
