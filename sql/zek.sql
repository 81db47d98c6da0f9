-- The server's own tables in the database of the global profile
-- (DBPROFILE), at layout version 46. Run it once on a new database, e.g.
--   mariadb zek < sql/zek.sql
-- then start zekd. An older layout is brought up to date with
-- zekd --upgradedb after running this script for any new tables.
-- With TABLE_PREFIX set, every table name below takes the prefix.

CREATE TABLE IF NOT EXISTS zeksystem (
  keyname VARCHAR(64) NOT NULL,
  value VARCHAR(255),
  UNIQUE INDEX idx_zeksystem_keyname (keyname)
);
-- A database that already has a layout keeps its version: zekd --upgradedb
-- brings it up from there.
INSERT IGNORE INTO zeksystem (keyname, value) VALUES ('zekschema', '46');

CREATE TABLE IF NOT EXISTS zekuser (
  userid INTEGER AUTO_INCREMENT PRIMARY KEY,
  parent_id INTEGER(11),
  username VARCHAR(20) NOT NULL,
  password VARCHAR(20),
  md5password CHAR(32),
  crypt_password VARCHAR(255),
  route VARCHAR(80),
  routedlr VARCHAR(80),
  routesat VARCHAR(80),
  routing VARCHAR(255),
  clientconfig VARCHAR(255),
  satpoolcreate VARCHAR(80),
  creditssend INTEGER DEFAULT 0,
  creditssenddec INTEGER DEFAULT 0,
  creditslookup INTEGER DEFAULT 0,
  charges VARCHAR(255),
  charge_balance NUMERIC(13,4),
  charge_balance_postpaid_limit DECIMAL(13,4),
  created DATETIME,
  expires_at DATETIME,
  company VARCHAR(64),
  phone VARCHAR(80),
  forcesourceaddr VARCHAR(64),
  valid_sources VARCHAR(255),
  lastipstr VARCHAR(80),
  mode VARCHAR(64),
  cert_fingerprint VARCHAR(40),
  min_vp INTEGER,
  max_vp INTEGER,
  dlr_delay DECIMAL(4,3),
  usergroup VARCHAR(20),
  allowpostpaid TINYINT DEFAULT 0,
  throughput INTEGER,
  maxsessions INTEGER,
  idletimeout INTEGER,
  lockeduntil DATETIME,
  failedlogins INTEGER DEFAULT 0,
  lastlogin DATETIME,
  lastfailedlogin DATETIME,
  extra1 VARCHAR(255), extra2 VARCHAR(255), extra3 VARCHAR(255),
  extra4 VARCHAR(255), extra5 VARCHAR(255), extra6 VARCHAR(255),
  extra7 VARCHAR(255), extra8 VARCHAR(255), extra9 VARCHAR(255),
  UNIQUE INDEX idx_zekuser_username (username)
);

CREATE TABLE IF NOT EXISTS zekuseraccess (
  id INTEGER AUTO_INCREMENT PRIMARY KEY,
  userid INTEGER NOT NULL,
  connector VARCHAR(255) NOT NULL,
  ipaddress INTEGER UNSIGNED,
  ipwidth INTEGER,
  ipstr VARCHAR(80)
);

CREATE TABLE IF NOT EXISTS zekuser_credits (
  id INTEGER AUTO_INCREMENT PRIMARY KEY,
  nodeid INTEGER NOT NULL,
  username VARCHAR(20) NOT NULL,
  colname VARCHAR(32) NOT NULL,
  p DECIMAL(20,4) DEFAULT 0,
  n DECIMAL(20,4) DEFAULT 0,
  UNIQUE INDEX idx_zekuser_credits_user (nodeid, username, colname)
);

CREATE TABLE IF NOT EXISTS connectorlog (
  logid BIGINT AUTO_INCREMENT PRIMARY KEY,
  id BIGINT NOT NULL,
  aclentrywhoid INTEGER,
  aclentrywhereid INTEGER,
  connector VARCHAR(64),
  instance INTEGER,
  deltime INTEGER,
  destaddr VARCHAR(64),
  destaddrton INTEGER(1),
  destaddrnpi INTEGER(1),
  sourceaddr VARCHAR(64),
  sourceaddrton INTEGER(1),
  sourceaddrnpi INTEGER(1),
  startsecs INTEGER,
  startmsecs INTEGER,
  endsecs INTEGER,
  endmsecs INTEGER,
  imsi VARCHAR(64),
  vlr VARCHAR(32),
  messagelen INTEGER DEFAULT 0,
  messageidin VARCHAR(64),
  msgtype INTEGER,
  origid INTEGER,
  serviceid INTEGER,
  pduseq INTEGER,
  pduseqmax INTEGER,
  qpriority INTEGER,
  reason VARCHAR(255) NOT NULL,
  remoteip VARCHAR(64),
  retcode INTEGER,
  scts DATETIME,
  senderts INTEGER,
  smscid CHAR(80),
  smscop INTEGER,
  username VARCHAR(64),
  INDEX idx_connectorlog_sourceaddr (sourceaddr),
  INDEX idx_connectorlog_destaddr (destaddr),
  INDEX idx_connectorlog_smscop (smscop)
);

CREATE TABLE IF NOT EXISTS pdulog (
  id BIGINT AUTO_INCREMENT PRIMARY KEY,
  created DATETIME,
  msecs INTEGER,
  rw CHAR(1),
  connector VARCHAR(64),
  instance INTEGER,
  operation VARCHAR(255),
  trn INTEGER,
  status INTEGER,
  pdu TEXT
);

CREATE TABLE IF NOT EXISTS routelog (
  msgid BIGINT NOT NULL,
  origid INTEGER DEFAULT NULL,
  username VARCHAR(20),
  inconnector VARCHAR(64),
  outconnector VARCHAR(64),
  status INTEGER,
  bufferedstatus INTEGER,
  smscid VARCHAR(80),
  reason VARCHAR(255),
  note VARCHAR(255),
  reasontext VARCHAR(255),
  msgtype INTEGER,
  npdus INTEGER DEFAULT 1,
  charcode INTEGER,
  dlrvalue INTEGER(1),
  sourceaddr VARCHAR(64),
  sourceaddrton INTEGER(1),
  sourceaddrnpi INTEGER(1),
  destaddr VARCHAR(64),
  destaddrton INTEGER(1),
  destaddrnpi INTEGER(1),
  startsecs INTEGER,
  startmsecs INTEGER,
  endsecs INTEGER,
  endmsecs INTEGER,
  starttime DATETIME,
  endtime DATETIME,
  lastdlrsecs INTEGER,
  lastdlrmsecs INTEGER,
  charge NUMERIC(8,4),
  charge_cost NUMERIC(8,4),
  charge_reseller NUMERIC(8,4),
  charge_price_id INTEGER NULL,
  charge_cost_price_id INTEGER NULL,
  charge_reseller_price_id INTEGER NULL,
  mcc SMALLINT,
  mnc SMALLINT,
  dlr_mcc SMALLINT,
  dlr_mnc SMALLINT,
  INDEX idx_routelog_msgid (msgid),
  INDEX idx_routelog_starttime (starttime),
  INDEX idx_routelog_username (username),
  INDEX idx_routelog_origid (origid)
);

CREATE TABLE IF NOT EXISTS messagebody (
  id BIGINT NOT NULL PRIMARY KEY,
  data MEDIUMBLOB
);

CREATE TABLE IF NOT EXISTS messageoption (
  id BIGINT NOT NULL,
  optionkey INTEGER NOT NULL,
  data BLOB,
  INDEX idx_messageoption_id (id),
  INDEX idx_messageoption_key (optionkey)
);

-- Phonebooks of XLP clients: pbtype 1 is public, any other type private
-- to its owner (username).
CREATE TABLE IF NOT EXISTS pb (
  pbid INTEGER AUTO_INCREMENT PRIMARY KEY,
  pbtype INTEGER,
  pbname VARCHAR(80),
  username VARCHAR(64),
  INDEX idx_pb_username (username)
);

CREATE TABLE IF NOT EXISTS pbentry (
  id INTEGER AUTO_INCREMENT PRIMARY KEY,
  userid INTEGER,
  pbid INTEGER,
  company VARCHAR(80),
  name VARCHAR(80),
  destaddr CHAR(64),
  INDEX idx_pbentry_pbid (pbid)
);

CREATE TABLE IF NOT EXISTS monthlysummary (
  month CHAR(7) NOT NULL,
  username VARCHAR(20),
  connector VARCHAR(64),
  messages INTEGER DEFAULT 0,
  pdus INTEGER DEFAULT 0,
  charge NUMERIC(13,4),
  charge_cost NUMERIC(13,4)
);

CREATE TABLE IF NOT EXISTS cfg_general (
  keyname VARCHAR(64) NOT NULL,
  value VARCHAR(255),
  keyorder INTEGER DEFAULT 0,
  updated DATETIME NOT NULL
);

CREATE TABLE IF NOT EXISTS cfg_connectors (
  id INTEGER AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(64) NOT NULL,
  connector_order INTEGER DEFAULT 0,
  updated DATETIME NOT NULL,
  disabled TINYINT DEFAULT 0 NOT NULL,
  note VARCHAR(20000)
);

CREATE TABLE IF NOT EXISTS cfg_connectoroptions (
  connectorid INTEGER NOT NULL,
  keyorder INTEGER DEFAULT 0,
  keyname VARCHAR(64) NOT NULL,
  value VARCHAR(255),
  updated DATETIME NOT NULL,
  disabled TINYINT DEFAULT 0 NOT NULL,
  note VARCHAR(20000)
);

CREATE TABLE IF NOT EXISTS cfg_plugins (
  id INTEGER AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(64) NOT NULL,
  instances INTEGER,
  `offset` INTEGER,
  library VARCHAR(255),
  config VARCHAR(255),
  updated DATETIME NOT NULL,
  disabled TINYINT DEFAULT 0 NOT NULL,
  dbprofile VARCHAR(64),
  note VARCHAR(20000)
);

CREATE TABLE IF NOT EXISTS cfg_satpools (
  id INTEGER AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(64) NOT NULL,
  threaded TINYINT DEFAULT 0,
  quoted_reply TINYINT DEFAULT 0,
  ignore_destaddr TINYINT DEFAULT 0,
  random TINYINT DEFAULT 0,
  expire INTEGER DEFAULT 0,
  addressrange VARCHAR(255),
  softfail TINYINT DEFAULT 0,
  updated DATETIME NOT NULL,
  disabled TINYINT DEFAULT 0 NOT NULL,
  note VARCHAR(20000)
);
