// A message centre of the npm package "smpp" at the far end of the road:
// listens on a loopback port it prints as "port <n>", accepts every bind
// ("bound <command>"), answers each submit_sm with the message id
// <prefix><n> (n counting from 1) and prints it with its raw octets:
// "got submit_sm id=<id> dest=<addr> registered_delivery=<n> data_coding=<n>
//  esm_class=<n> udh=<hex or -> sar=<ref>/<total>/<seq or -> text=<hex>
//  src=<addr> vp=<validity_period or ->", then tlv<tag>=<hex> for each
//  TLV the package does not know (tag in hexadecimal).
// Options, the JSON object of argv[2]:
//   prefix   the id prefix (default "C")
//   receipts send a receipt deliver_sm ("id:<id> ... stat:DELIVRD err:000")
//            after answering each submit_sm that asks for one, printing
//            "receipt answered <status>" when it is acknowledged
//   decimal_receipts  the receipt quotes the id read as hexadecimal, in
//            decimal (as message centres that answer in hexadecimal do)
//   hold     the receipts wait until a file of this path exists
//   hold_answers  each submit_sm is printed when it comes, but its answer
//            (and what follows the answer) waits until a file of this
//            path exists
//   retry_receipts  a receipt answered with a status other than 0 is sent
//            again 50 ms later (printing "receipt answered <status>" for
//            every answer)
//   drop_after  the first session ends its connection right after sending
//            that many receipts, whatever is still unanswered
//   resend_receipts  receipts unanswered when their session ends, and those
//            made after it ended, are sent again once the next session is
//            bound ("receipt sent again <id>" each)
//   enquire  send enquire_link on each bound session, printing its answer
//   stall    after the bind a session stops reading until a file of this
//            path exists (a centre too slow for what it is sent)
//   unbind   after answering that many submit_sm, send unbind to the
//            server, printing its answer
//   refuse   an object of destination address to command_status: the
//            first submit_sm to that address is answered with that status
//            (printed as "refused <addr> <status>"), later ones as usual
//   port     listen on this port instead of one the system chooses
// Requests from the server print as "got enquire_link", "got unbind";
// "got cancel_sm id=<id> src=<addr> src_ton=<n> src_npi=<n> dest=<addr>"
// and "got replace_sm
// id=<id> src=<addr> registered_delivery=<n> text=<hex>" (both answered
// with status 0); "closed" when a session ends.
'use strict';
const fs = require('fs');
const smpp = require('smpp');

const options = JSON.parse(process.argv[2] || '{}');
const prefix = options.prefix === undefined ? 'C' : options.prefix;
let count = 0;
let receiptsSent = 0;
let dropped = false;
const refused = new Set();
const owed = []; // receipts to send again on the next bound session
let bound = null; // the session bound last, until it ends
setTimeout(() => { console.log('timeout'); process.exit(2); }, 60000).unref();

// Message octets as they came, never turned into text by the package.
const filter = smpp.PDU.prototype._filter;
smpp.PDU.prototype._filter = function(func) {
    if (func !== 'decode')
        filter.call(this, func);
};

function hex(buffer) {
    return buffer === undefined || buffer.length === 0 ? '-' : Buffer.from(buffer).toString('hex');
}

function show(pdu, id) {
    const payload = pdu.message_payload !== undefined && pdu.message_payload.length !== 0;
    const sm = Buffer.from(payload ? pdu.message_payload : pdu.short_message || []);
    const udhlen = (pdu.esm_class & 0x40) !== 0 && sm.length !== 0 ? sm[0] + 1 : 0;
    const sar = pdu.sar_msg_ref_num === undefined ? '-'
        : pdu.sar_msg_ref_num + '/' + pdu.sar_total_segments + '/' + pdu.sar_segment_seqnum;
    console.log(['got submit_sm', 'id=' + id, 'dest=' + pdu.destination_addr,
        'registered_delivery=' + pdu.registered_delivery,
        'data_coding=' + pdu.data_coding, 'esm_class=' + pdu.esm_class, 'udh=' + hex(sm.subarray(0, udhlen)),
        'sar=' + sar, 'text=' + hex(sm.subarray(udhlen)), 'src=' + pdu.source_addr,
        'vp=' + (pdu.validity_period ? pdu.validity_period : '-')].concat(
        Object.keys(pdu).filter((k) => /^[0-9]+$/.test(k))
            .map((k) => 'tlv' + Number(k).toString(16) + '=' + hex(pdu[k]))).join(' '));
}

function answer(pdu) {
    console.log('answer ' + pdu.command + ' ' + pdu.command_status);
}

function sendReceipt(session, r) {
    // A receipt made after its session ended waits for the next bind, as
    // those the session left unanswered do.
    if (session.closed && options.resend_receipts) {
        owed.push(r);
        if (bound)
            sendOwed(bound);
        return;
    }
    session.unanswered.add(r);
    session.deliver_sm(r.params, (resp) => {
        session.unanswered.delete(r);
        console.log('receipt answered ' + resp.command_status);
        if (options.retry_receipts && resp.command_status !== 0)
            setTimeout(() => sendReceipt(session, r), 50);
    });
    if (options.drop_after && !dropped && ++receiptsSent === options.drop_after) {
        dropped = true;
        session.socket.end();
    }
}

function sendOwed(session) {
    for (const r of owed.splice(0)) {
        console.log('receipt sent again ' + r.id);
        sendReceipt(session, r);
    }
}

function receipt(session, pdu, answered) {
    const id = options.decimal_receipts ? BigInt('0x' + answered).toString() : answered;
    const now = new Date();
    const two = (n) => String(n).padStart(2, '0');
    const date = two(now.getUTCFullYear() % 100) + two(now.getUTCMonth() + 1) + two(now.getUTCDate()) +
        two(now.getUTCHours()) + two(now.getUTCMinutes());
    const text = 'id:' + id + ' sub:001 dlvrd:001 submit date:' + date + ' done date:' + date +
        ' stat:DELIVRD err:000 text:';
    sendReceipt(session, { id: id, params: {
        source_addr: pdu.destination_addr, destination_addr: pdu.source_addr, esm_class: 0x04,
        data_coding: 0, short_message: Buffer.from(text, 'latin1'),
    } });
}

function whenExists(path, then) {
    if (fs.existsSync(path)) {
        then();
        return;
    }
    setTimeout(() => whenExists(path, then), 20);
}

function whenReleased(then) {
    if (!options.hold) {
        then();
        return;
    }
    whenExists(options.hold, then);
}

const server = smpp.createServer((session) => {
    session.unanswered = new Set();
    for (const cmd of ['bind_transceiver', 'bind_transmitter', 'bind_receiver']) {
        session.on(cmd, (pdu) => {
            console.log('bound ' + cmd);
            session.send(pdu.response({ system_id: 'npmsmsc' }));
            bound = session;
            sendOwed(session);
            if (options.enquire)
                session.enquire_link({}, answer);
            if (options.stall && !fs.existsSync(options.stall)) {
                session.pause();
                whenExists(options.stall, () => session.resume());
            }
        });
    }
    session.on('submit_sm', (pdu) => {
        const refusal = (options.refuse || {})[pdu.destination_addr];
        if (refusal !== undefined && !refused.has(pdu.destination_addr)) {
            refused.add(pdu.destination_addr);
            console.log('refused ' + pdu.destination_addr + ' ' + refusal);
            session.send(pdu.response({ command_status: refusal }));
            return;
        }
        const n = ++count;
        const id = prefix + n;
        show(pdu, id);
        const respond = () => {
            session.send(pdu.response({ message_id: id }));
            if (options.receipts && (pdu.registered_delivery & 1) !== 0)
                whenReleased(() => receipt(session, pdu, id));
            if (options.unbind === n) {
                session.unbind({}, (resp) => {
                    answer(resp);
                    session.close();
                });
            }
        };
        if (options.hold_answers)
            whenExists(options.hold_answers, respond);
        else
            respond();
    });
    session.on('cancel_sm', (pdu) => {
        console.log(['got cancel_sm', 'id=' + pdu.message_id, 'src=' + pdu.source_addr,
            'src_ton=' + pdu.source_addr_ton, 'src_npi=' + pdu.source_addr_npi,
            'dest=' + pdu.destination_addr].join(' '));
        session.send(pdu.response());
    });
    session.on('replace_sm', (pdu) => {
        console.log(['got replace_sm', 'id=' + pdu.message_id, 'src=' + pdu.source_addr,
            'registered_delivery=' + pdu.registered_delivery, 'text=' + hex(pdu.short_message)].join(' '));
        session.send(pdu.response());
    });
    session.on('enquire_link', (pdu) => {
        console.log('got enquire_link');
        session.send(pdu.response());
    });
    session.on('unbind', (pdu) => {
        console.log('got unbind');
        session.send(pdu.response(), () => session.close());
    });
    session.on('error', () => {});
    session.on('close', () => {
        console.log('closed');
        session.closed = true;
        if (bound === session)
            bound = null;
        if (options.resend_receipts) {
            owed.push(...session.unanswered);
            if (bound)
                sendOwed(bound);
        }
    });
});
server.listen(options.port || 0, '127.0.0.1', () => console.log('port ' + server.address().port));
