// An SMPP client of the npm package "smpp" at the near end of the road:
// connects to 127.0.0.1 on the port of argv[2], binds as transceiver with
// system_id argv[3] and password argv[4] and follows the plan, the JSON
// object of argv[5]:
//   bind       "transmitter" or "receiver" to bind so instead
//   submit     submit_sm parameters sent one after the other; a field
//              named <name>_hex is sent as the octets of its hex value
//   deliver    then deliver_sm parameters sent one after the other (as
//              a message centre sends receipts)
//   cancel     then cancel_sm parameters, one after the other
//   replace    then replace_sm parameters, one after the other
//   receipts   then wait for that many receipts (deliver_sm)
//   keepalives then wait for that many enquire_link from the server
//   enquire    then send enquire_link
//   query      then a query_sm for each message id of this list, printing
//              "state <status> <message_id> <message_state>" per answer
//   stay       then stay bound until the server unbinds or closes,
//              instead of unbinding
//   pause      stop reading right after the bind (printing "paused") and
//              stay bound, as a client that takes nothing more
//   resume     with pause: read again once a file of this path exists,
//              then follow the rest of the plan
//   timeout_ms how long the whole plan may take before "timeout" and exit
//              status 2 (40000)
// It prints "answer <command> <status> <message_id or ->" per answer,
// "receipt esm_class=<n> message_state=<n> receipted_message_id=<id>
// text=<text>" per receipt (answered with status 0), "got enquire_link",
// "got unbind" for the server's requests, "closed" when the connection
// ends, and "done" when the plan is through.
'use strict';
const fs = require('fs');
const smpp = require('smpp');

const port = Number(process.argv[2]);
const plan = JSON.parse(process.argv[5]);
const submits = plan.submit || [];
let receipts = 0;
let keepalives = 0;
let waiting = null;
const session = smpp.connect({ host: '127.0.0.1', port: port });
setTimeout(() => { console.log('timeout'); process.exit(2); }, plan.timeout_ms || 40000).unref();

// Message octets as they came, never turned into text by the package.
const filter = smpp.PDU.prototype._filter;
smpp.PDU.prototype._filter = function(func) {
    if (func !== 'decode')
        filter.call(this, func);
};

session.on('error', (e) => {
    if (!plan.stay && !plan.pause) {
        console.log('error ' + e.message);
        process.exit(1);
    }
});
session.on('close', () => {
    console.log('closed');
    process.exit(0);
});

function answer(pdu) {
    const id = pdu.message_id === undefined || pdu.message_id === '' ? '-' : pdu.message_id;
    console.log('answer ' + pdu.command + ' ' + pdu.command_status + ' ' + id);
}

function arrived() {
    if (waiting !== null && waiting())
        waiting = null;
}

// While paused, receipts the package already read (they can come in the
// same read as the bind's answer) wait here unanswered, as a client that
// stopped reading would leave them; they are taken on resume.
let held = null;

function deliver(pdu) {
    const payload = pdu.message_payload !== undefined && pdu.message_payload.length !== 0;
    const text = Buffer.from(payload ? pdu.message_payload : pdu.short_message || []).toString('latin1');
    console.log(['receipt', 'esm_class=' + pdu.esm_class, 'message_state=' + pdu.message_state,
        'receipted_message_id=' + pdu.receipted_message_id, 'text=' + text].join(' '));
    session.send(pdu.response());
    receipts++;
    arrived();
}

session.on('deliver_sm', (pdu) => {
    if (held !== null)
        held.push(pdu);
    else
        deliver(pdu);
});
session.on('enquire_link', (pdu) => {
    console.log('got enquire_link');
    session.send(pdu.response());
    keepalives++;
    arrived();
});
session.on('unbind', (pdu) => {
    console.log('got unbind');
    session.send(pdu.response());
});

function whenExists(path, then) {
    if (fs.existsSync(path)) {
        then();
        return;
    }
    setTimeout(() => whenExists(path, then), 20);
}

function untilThen(test, then) {
    if (test()) {
        then();
        return;
    }
    waiting = () => {
        if (!test())
            return false;
        then();
        return true;
    };
}

function finish() {
    console.log('done');
    if (plan.stay)
        return;
    session.unbind({}, (pdu) => {
        answer(pdu);
        session.destroy();
    });
}

function queries(i, then) {
    const ids = plan.query || [];
    if (i === ids.length) {
        then();
        return;
    }
    session.query_sm({ message_id: ids[i] }, (pdu) => {
        console.log(['state', pdu.command_status, pdu.message_id, pdu.message_state].join(' '));
        queries(i + 1, then);
    });
}

function afterSubmits() {
    untilThen(() => receipts >= (plan.receipts || 0), () => {
        untilThen(() => keepalives >= (plan.keepalives || 0), () => {
            queries(0, () => {
                if (!plan.enquire) {
                    finish();
                    return;
                }
                session.enquire_link({}, (pdu) => {
                    answer(pdu);
                    finish();
                });
            });
        });
    });
}

const requests = submits.map((params) => ['submit_sm', params])
    .concat((plan.deliver || []).map((params) => ['deliver_sm', params]))
    .concat((plan.cancel || []).map((params) => ['cancel_sm', params]))
    .concat((plan.replace || []).map((params) => ['replace_sm', params]));

function next(i) {
    if (i === requests.length) {
        afterSubmits();
        return;
    }
    const [command, fields] = requests[i];
    const params = Object.assign({}, fields);
    for (const key of Object.keys(params)) {
        if (key.endsWith('_hex')) {
            params[key.slice(0, -4)] = Buffer.from(params[key], 'hex');
            delete params[key];
        }
    }
    session[command](params, (pdu) => {
        answer(pdu);
        next(i + 1);
    });
}

session.on('connect', () => {
    const bind = 'bind_' + (plan.bind || 'transceiver');
    session[bind]({ system_id: process.argv[3], password: process.argv[4] }, (pdu) => {
        answer(pdu);
        if (pdu.command_status !== 0)
            process.exit(1);
        if (plan.pause) {
            session.pause();
            held = [];
            console.log('paused');
            if (plan.resume)
                whenExists(plan.resume, () => {
                    const waiting_receipts = held;
                    held = null;
                    waiting_receipts.forEach(deliver);
                    session.resume();
                    next(0);
                });
            return;
        }
        next(0);
    });
});
