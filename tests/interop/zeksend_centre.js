// A message centre of the npm package "smpp" for zeksend talking SMPP
// straight to it: listens on a loopback port it prints as "port <n>",
// accepts every bind, and prints each request with its fields:
// "got submit_sm dest=<addr> src=<addr> text=<text>",
// "got query_sm id=<id> src=<addr>", "got unbind".
// Options, the JSON object of argv[2]:
//   status   the command_status of every submit_sm_resp (default 0)
//   dlr      after answering a submit_sm, send a deliver_sm receipt
//            (esm_class 4, message_state 2) on the same session
//   state    the message_state of a query_sm_resp (default 2)
//   queued   a message the centre holds for the user: before answering a
//            submit_sm it delivers that message (deliver_sm, esm_class 0,
//            text "queued for you"), and after the answer and before a
//            receipt once more; prints "got deliver_sm_resp status=<n>"
//            for each answer
//   hangup   a submit_sm gets no answer: once the queued message is
//            answered the centre closes the session
'use strict';
const smpp = require('smpp');

const options = JSON.parse(process.argv[2] || '{}');
let count = 0;
setTimeout(() => { console.log('timeout'); process.exit(2); }, 60000).unref();

const server = smpp.createServer((session) => {
    session.on('bind_transceiver', (pdu) => {
        console.log('got bind_transceiver system_id=' + pdu.system_id);
        session.send(pdu.response({ system_id: 'npmsmsc' }));
    });
    session.on('submit_sm', (pdu) => {
        count++;
        console.log('got submit_sm dest=' + pdu.destination_addr + ' src=' + pdu.source_addr + ' text=' +
            Buffer.from(pdu.short_message.message || '').toString('latin1'));
        const status = options.status || 0;
        const deliverQueued = (then) => {
            if (!options.queued)
                return;
            session.send(new smpp.PDU('deliver_sm', {
                source_addr: '4670009999',
                destination_addr: pdu.source_addr,
                esm_class: 0,
                short_message: 'queued for you',
            }), (resp) => {
                console.log('got deliver_sm_resp status=' + resp.command_status);
                if (then)
                    then();
            });
        };
        if (options.hangup) {
            deliverQueued(() => session.close());
            return;
        }
        deliverQueued();
        session.send(pdu.response({ command_status: status, message_id: status ? '' : 'M' + count }), () => {
            if (!options.dlr || status)
                return;
            deliverQueued();
            session.send(new smpp.PDU('deliver_sm', {
                source_addr: pdu.destination_addr,
                destination_addr: pdu.source_addr,
                esm_class: 4,
                short_message: 'id:M' + count + ' sub:001 dlvrd:001 stat:DELIVRD err:000',
                message_state: 2,
                receipted_message_id: 'M' + count,
            }), (resp) => console.log('got deliver_sm_resp status=' + resp.command_status));
        });
    });
    session.on('query_sm', (pdu) => {
        console.log('got query_sm id=' + pdu.message_id + ' src=' + pdu.source_addr);
        session.send(pdu.response({ message_id: pdu.message_id, final_date: '', message_state: options.state || 2,
            error_code: 0 }));
    });
    session.on('unbind', (pdu) => {
        console.log('got unbind');
        session.send(pdu.response(), () => session.close());
    });
    session.on('error', () => {});
    session.on('close', () => console.log('closed'));
});
server.listen(0, '127.0.0.1', () => console.log('port ' + server.address().port));
