-- Test data for the dump case of integration_test.bats, made by the server
-- itself from its sequence tables: 240,000 rows holding what a loader can
-- get wrong (multi-byte text, quotes, backslashes and newlines, binary bytes,
-- exact decimals, fractional times, JSON) plus a view, a trigger and a
-- procedure, which a dump writes with DELIMITER.
SET NAMES utf8mb4;

CREATE TABLE people (
  id INT PRIMARY KEY,
  name VARCHAR(100) NOT NULL,
  city VARCHAR(40) NOT NULL,
  note TEXT,
  balance DECIMAL(15, 4) NOT NULL,
  joined DATETIME(6) NOT NULL,
  prefs JSON
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

INSERT INTO people
SELECT seq,
  CONCAT(ELT(1 + seq % 6, 'Zoë', 'José', '李雷', 'Åsa', 'Мария', 'Chloé 🎻'),
         ' #', seq),
  ELT(1 + seq % 5, 'Kraków', '北京', 'São Paulo', 'Reykjavík', '東京'),
  IF(seq % 7 = 0, NULL,
     CONCAT('naïve café — ', REPEAT('日本語テキスト ', seq % 4), '😀🚀 ',
            'it''s a "quote", a \\ backslash,\na newline and\ta tab ', seq)),
  (seq * 7919 % 100000000) / 100 - 250000.5,
  TIMESTAMP '2000-01-01 00:00:00' + INTERVAL seq * 37 SECOND
    + INTERVAL seq % 1000000 MICROSECOND,
  JSON_OBJECT('id', seq, 'tags', JSON_ARRAY('ä', '中文', '🙂'),
              'score', seq / 3, 'said', 'say "hi"\\n', 'none', NULL)
FROM seq_1_to_150000;

-- Bytes that need escaping in a dump: NUL, 0xFF, quotes, backslash, CR, LF
-- and Ctrl-Z.
CREATE TABLE blobs (
  id INT PRIMARY KEY,
  data LONGBLOB NOT NULL,
  digest BINARY(32) NOT NULL
) ENGINE = InnoDB;

INSERT INTO blobs
SELECT seq,
  CONCAT(0x00FF00, UNHEX(SHA2(seq, 256)), REPEAT(0xFF00275C220D0A1A, seq % 20),
         CHAR(seq % 256)),
  UNHEX(SHA2(seq, 256))
FROM seq_1_to_30000;

CREATE TABLE events (
  id INT AUTO_INCREMENT PRIMARY KEY,
  person_id INT NOT NULL,
  at DATETIME NOT NULL,
  amount DECIMAL(20, 6) NOT NULL,
  payload JSON,
  KEY (person_id)
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

CREATE TABLE audit (
  id INT AUTO_INCREMENT PRIMARY KEY,
  event_id INT NOT NULL,
  note VARCHAR(50) NOT NULL
) ENGINE = InnoDB DEFAULT CHARSET = utf8mb4;

DELIMITER ;;
CREATE TRIGGER events_audit AFTER INSERT ON events FOR EACH ROW
BEGIN
  INSERT INTO audit (event_id, note) VALUES (NEW.id, CONCAT('event ', NEW.id, ' ✓'));
END;;

CREATE PROCEDURE people_in_city(IN wanted VARCHAR(40), OUT n INT)
BEGIN
  DECLARE total INT DEFAULT 0;
  SELECT COUNT(*) INTO total FROM people WHERE city = wanted;
  SET n = total;
END;;
DELIMITER ;

INSERT INTO events (person_id, at, amount, payload)
SELECT 1 + seq * 13 % 150000,
  TIMESTAMP '2020-02-29 23:59:59' - INTERVAL seq HOUR,
  seq * 1000.000001 - 12345678.9,
  JSON_ARRAY(seq, 'événement', JSON_OBJECT('k', '🔑'))
FROM seq_1_to_30000;

CREATE VIEW rich AS
SELECT id, name, city, balance FROM people WHERE balance > 400000;
