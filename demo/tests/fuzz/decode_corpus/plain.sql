CREATE TABLE t (id INT, name TEXT);
INSERT INTO t VALUES (1,'a'),(2,'b');
