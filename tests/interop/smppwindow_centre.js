// A message centre of the npm package "smpp" that is slow or busy, for
// the gateway's send window and retries: listens on a loopback port it
// prints as "port <n>", accepts every bind and takes submit_sm by the
// JSON settings of argv[2]:
//   hold: n     holds its answers until n submit_sm are outstanding on a
//               session (or none came for 300 ms), then answers them all;
//   refuse: s   answers the first try of each message (told apart by its
//               text) with command_status s and no body, the next ones
//               normally;
//   drop: n     closes the connection of the first session when its n-th
//               submit_sm arrives, leaving it and the held ones unanswered;
//   silent: 1   never answers a submit_sm of the first session;
//   breaks: n   breaks each of the first n sessions when its
//               breakafter-th submit_sm arrives (default 20), leaving that
//               one unanswered: odd sessions with a reset (RST), even ones
//               with a close (FIN), printed as "dropped rst" or
//               "dropped fin";
//   receipts: 1 sends "id:<id> ... stat:DELIVRD err:000" as deliver_sm
//               for each accepted message that asked for a receipt.
// Every submit_sm is printed as one line when it arrives:
// "got submit_sm text=<text> try=<n> outstanding=<answers held, this one
//  included> waited=<ms since the refused try, or ->", every answer as
// "answer <id or status> text=<text>", a dropped session as "dropped",
// every receipt answered by the gateway as
// "receipt_resp <status>". Accepted messages get the ids "C<n>", n
// counting from 1. It serves every session until stopped.
'use strict';
const smpp = require('smpp');

const settings = JSON.parse(process.argv[2] || '{}');
const tries = new Map();   // text -> { count, refusedAt }
let count = 0;
let sessions = 0;
setTimeout(() => { console.log('timeout'); process.exit(2); }, 60000).unref();

function text(pdu) {
    const sm = pdu.short_message;
    if (sm === undefined)
        return '';
    if (Buffer.isBuffer(sm))
        return sm.toString('latin1');
    return typeof sm === 'string' ? sm : String(sm.message || '');
}

function stamp(date) {
    const pad = (n) => String(n).padStart(2, '0');
    return pad(date.getUTCFullYear() % 100) + pad(date.getUTCMonth() + 1) + pad(date.getUTCDate()) +
        pad(date.getUTCHours()) + pad(date.getUTCMinutes());
}

function receipt(session, pdu, id) {
    const now = stamp(new Date());
    session.deliver_sm({
        source_addr: pdu.destination_addr,
        destination_addr: pdu.source_addr,
        esm_class: 4,
        short_message: 'id:' + id + ' sub:001 dlvrd:001 submit date:' + now + ' done date:' + now +
            ' stat:DELIVRD err:000 text:' + text(pdu).slice(0, 20),
    }, (resp) => console.log('receipt_resp ' + resp.command_status));
}

// The answer to one submit_sm, sent now.
function answer(session, pdu) {
    const key = text(pdu);
    const seen = tries.get(key);
    if (settings.refuse !== undefined && seen.count === 1) {
        seen.refusedAt = Date.now();
        console.log('answer ' + settings.refuse + ' text=' + key);
        session.send(pdu.response({ command_status: settings.refuse }));
        return;
    }
    const id = 'C' + (++count);
    console.log('answer ' + id + ' text=' + key);
    session.send(pdu.response({ message_id: id }));
    if (settings.receipts && (pdu.registered_delivery & 3) === 1)
        receipt(session, pdu, id);
}

const server = smpp.createServer((session) => {
    const number = ++sessions;
    let received = 0;
    let gone = false;
    let held = [];
    let timer;
    const release = () => {
        clearTimeout(timer);
        if (gone)
            return;
        const now = held;
        held = [];
        now.forEach((pdu) => answer(session, pdu));
    };
    for (const cmd of ['bind_transceiver', 'bind_transmitter', 'bind_receiver']) {
        session.on(cmd, (pdu) => session.send(pdu.response({ system_id: 'npmsmsc' })));
    }
    session.on('submit_sm', (pdu) => {
        if (gone)
            return;
        const key = text(pdu);
        const seen = tries.get(key) || { count: 0, refusedAt: undefined };
        seen.count++;
        tries.set(key, seen);
        received++;
        const waited = seen.refusedAt === undefined ? '-' : String(Date.now() - seen.refusedAt);
        console.log('got submit_sm text=' + key + ' try=' + seen.count + ' outstanding=' + (held.length + 1) +
            ' waited=' + waited);
        if (number === 1 && received === settings.drop) {
            console.log('dropped');
            gone = true;
            clearTimeout(timer);
            session.destroy();
            return;
        }
        if (number <= (settings.breaks || 0) && received === (settings.breakafter || 20)) {
            const reset = number % 2 === 1;
            console.log('dropped ' + (reset ? 'rst' : 'fin'));
            gone = true;
            clearTimeout(timer);
            if (reset)
                session.socket.resetAndDestroy();
            else
                session.socket.destroy();
            return;
        }
        if (number === 1 && settings.silent)
            return;
        if (!settings.hold) {
            answer(session, pdu);
            return;
        }
        held.push(pdu);
        clearTimeout(timer);
        if (held.length >= settings.hold)
            release();
        else
            timer = setTimeout(release, 300);
    });
    session.on('enquire_link', (pdu) => session.send(pdu.response()));
    session.on('unbind', (pdu) => session.send(pdu.response(), () => session.close()));
    session.on('close', () => clearTimeout(timer));
    session.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => console.log('port ' + server.address().port));
