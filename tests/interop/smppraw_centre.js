// A message centre of the npm package "smpp" behind a raw-passing gateway:
// listens on a loopback port it prints as "port <n>" and prints what it
// sees as lines:
//   "bind <command> system_id=<id> password=<pw>" for each bind, answered
//   with the status of argv[2] (a number);
//   "enquire_link seq=<n>" for each enquire_link, answered;
//   "got submit_sm seq=<n> source=<a> dest=<a> dlr=<n> text=<text>" for
//   each submit_sm, answered with message_id "C1"; then it sends a
//   deliver_sm with sequence number 900 and text "from centre" and prints
//   "deliver_sm_resp <status> seq=<n> id=<message_id>" for its answer.
'use strict';
const smpp = require('smpp');

const bindStatus = Number(process.argv[2] || 0);
setTimeout(() => { console.log('timeout'); process.exit(2); }, 60000).unref();

function text(sm) {
    if (sm === undefined)
        return '';
    if (Buffer.isBuffer(sm))
        return sm.toString('latin1');
    return typeof sm === 'string' ? sm : String(sm.message);
}

const server = smpp.createServer((session) => {
    for (const cmd of ['bind_transceiver', 'bind_transmitter', 'bind_receiver']) {
        session.on(cmd, (pdu) => {
            console.log('bind ' + cmd + ' system_id=' + pdu.system_id + ' password=' + pdu.password);
            session.send(pdu.response({ command_status: bindStatus, system_id: 'npmsmsc' }));
        });
    }
    session.on('enquire_link', (pdu) => {
        console.log('enquire_link seq=' + pdu.sequence_number);
        session.send(pdu.response());
    });
    session.on('submit_sm', (pdu) => {
        console.log(['got submit_sm', 'seq=' + pdu.sequence_number, 'source=' + pdu.source_addr,
            'dest=' + pdu.destination_addr, 'dlr=' + pdu.registered_delivery, 'text=' + text(pdu.short_message)]
            .join(' '));
        session.send(pdu.response({ message_id: 'C1' }));
        session.send(new smpp.PDU('deliver_sm', {
            sequence_number: 900, source_addr: '4670000001', destination_addr: '4612345',
            short_message: 'from centre',
        }), (resp) => console.log('deliver_sm_resp ' + resp.command_status + ' seq=' + resp.sequence_number +
            ' id=' + resp.message_id));
    });
    session.on('unbind', (pdu) => {
        console.log('unbind');
        session.send(pdu.response(), () => session.close());
    });
    session.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => console.log('port ' + server.address().port));
